// What other extension modules use of sensor.velmora: a put without waiting
// into a BytesQueue of their own. The table comes from the capsule
// sensor.velmora._C_API, checked for its version and size.
#pragma once

#include "pyglue/shared_api.hpp"

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace sensor::velmora {

struct VelmoraApi {
  glue::SharedApiHeader header;
  // put_nowait of a copy of data[0:size] into a BytesQueue: 1 queued, 0 full,
  // or -1 with a Python error set. The GIL is held.
  int (*bytes_queue_try_put)(PyObject* queue, const std::uint8_t* data, std::size_t size);
};

inline constexpr std::uint32_t kVelmoraApiVersion = 2;
inline constexpr const char* kVelmoraApiModule = "sensor.velmora";
inline constexpr const char* kVelmoraApiCapsule = "sensor.velmora._C_API";

// The table once sensor.velmora has been loaded, else nullptr: no object is a
// BytesQueue before that. Raises ImportError for a table of another version or
// size. A lookup each time: keep what it gives. The GIL is held.
inline const VelmoraApi* loaded_velmora_api() {
  return glue::loaded_api<VelmoraApi>(kVelmoraApiModule, kVelmoraApiCapsule, kVelmoraApiVersion);
}

}  // namespace sensor::velmora
