// What other extension modules use of sensor.pallox: the Pallox type and the
// taking of one pooled sample, called directly rather than through Python. The
// table comes from the capsule sensor.pallox._C_API. The modules may come from
// different builds, so a table is used only when its version and size are the
// ones this header describes; those two fields lead every version of it.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>

namespace sensor::pallox {

struct PalloxApi {
  std::uint32_t version;
  std::uint32_t size;  // sizeof(PalloxApi) in the module that made the table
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
  if (api != nullptr) return api;
  PyObject* module = PyImport_GetModule(pybind11::str(kPalloxApiModule).ptr());
  if (module == nullptr) {
    if (PyErr_Occurred()) throw pybind11::error_already_set();
    return nullptr;
  }
  Py_DECREF(module);
  auto* table = static_cast<const PalloxApi*>(PyCapsule_Import(kPalloxApiCapsule, 0));
  if (table == nullptr) throw pybind11::error_already_set();
  if (table->version != kPalloxApiVersion || table->size != sizeof(PalloxApi)) {
    PyErr_Format(PyExc_ImportError, "%s is version %u of %u bytes; this module needs version %u of %zu bytes",
                 kPalloxApiCapsule, table->version, table->size, kPalloxApiVersion, sizeof(PalloxApi));
    throw pybind11::error_already_set();
  }
  api = table;
  return api;
}

}  // namespace sensor::pallox
