// What other extension modules use of sensor.pallox: the Pallox type, a new
// pool, and the taking and giving back of one record, called directly rather
// than through Python. The table comes from the capsule sensor.pallox._C_API,
// checked for its version and size.
#pragma once

#include "pyglue/exit_safe.hpp"
#include "pyglue/shared_api.hpp"

#include <Python.h>
#include <pybind11/pybind11.h>

namespace sensor::pallox {

struct PalloxApi {
  glue::SharedApiHeader header;
  PyTypeObject* pallox_type;
  // Pallox(drovik_slots, samples_per_slot, flatbuffer_slots, flatbuffer_size): a new
  // reference, or nullptr with a Python error set.
  PyObject* (*new_pool)(Py_ssize_t drovik_slots, Py_ssize_t samples_per_slot, Py_ssize_t flatbuffer_slots,
                        Py_ssize_t flatbuffer_size);
  // pool.acquire_drovik() of a Pallox: a new reference, or nullptr with a Python error set.
  PyObject* (*acquire_record)(PyObject* pool);
  // pool.release_drovik(record) of a Pallox: 0, or -1 with a Python error set.
  int (*release_record)(PyObject* pool, PyObject* record);
};

inline constexpr std::uint32_t kPalloxApiVersion = 2;
inline constexpr const char* kPalloxApiCapsule = "sensor.pallox._C_API";

// Imports sensor.pallox on first use; the GIL is held.
inline const PalloxApi& pallox_api() {
  return glue::import_api<PalloxApi>("sensor.pallox", kPalloxApiCapsule, kPalloxApiVersion);
}

// pool.acquire_drovik() and pool.release_drovik(record) of any pool: through the
// table for exactly a Pallox, else by a Python call (a pool put in its place).
inline pybind11::object acquire_record(pybind11::handle pool) {
  const PalloxApi& api = pallox_api();
  if (!Py_IS_TYPE(pool.ptr(), api.pallox_type)) return glue::call_method(pool, "acquire_drovik");
  PyObject* record = api.acquire_record(pool.ptr());
  if (record == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::object>(record);
}

inline void release_record(pybind11::handle pool, pybind11::handle record) {
  const PalloxApi& api = pallox_api();
  if (!Py_IS_TYPE(pool.ptr(), api.pallox_type)) {
    glue::call_method(pool, "release_drovik", record);
  } else if (api.release_record(pool.ptr(), record.ptr()) < 0) {
    throw pybind11::error_already_set();
  }
}

}  // namespace sensor::pallox
