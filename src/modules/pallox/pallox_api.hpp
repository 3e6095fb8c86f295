// What other extension modules use of sensor.pallox: the Pallox type and the
// taking of one pooled sample, called directly rather than through Python. The
// table comes from the capsule sensor.pallox._C_API, checked for its version and size.
#pragma once

#include "pyglue/shared_api.hpp"

#include <Python.h>

namespace sensor::pallox {

struct PalloxApi {
  glue::SharedApiHeader header;
  PyTypeObject* pallox_type;
  // pool.acquire_sample() of a Pallox: a new reference, or nullptr with a Python error set.
  PyObject* (*acquire_sample)(PyObject* pool);
};

inline constexpr std::uint32_t kPalloxApiVersion = 1;
inline constexpr const char* kPalloxApiModule = "sensor.pallox";
inline constexpr const char* kPalloxApiCapsule = "sensor.pallox._C_API";

// The table once sensor.pallox has been loaded, else nullptr: no object is a
// Pallox before that. Raises ImportError for a table of another version or
// size. The GIL is held.
inline const PalloxApi* loaded_pallox_api() {
  static const PalloxApi* api = nullptr;
  if (api == nullptr) api = glue::loaded_api<PalloxApi>(kPalloxApiModule, kPalloxApiCapsule, kPalloxApiVersion);
  return api;
}

}  // namespace sensor::pallox
