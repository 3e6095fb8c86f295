// How one extension module hands its C++ types and entry points to another:
// a table published as a capsule by the module that owns the types, checked
// for its version and size where it is taken (modules from another build fail
// to import instead of misreading memory).
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include "pyglue/exit_safe.hpp"

#include <cstddef>
#include <cstdint>

namespace sensor::glue {

// The first member of every published table.
struct SharedApiHeader {
  std::uint32_t version;
  std::uint32_t size;  // sizeof the whole table in the module that made it
};

template <typename Table>
constexpr SharedApiHeader api_header(std::uint32_t version) {
  return {version, static_cast<std::uint32_t>(sizeof(Table))};
}

// Publishes `table` (which lives as long as the process) as module.<attribute>.
template <typename Table>
void publish_api(pybind11::module_& module, const char* attribute, const char* capsule_name, const Table& table) {
  static_assert(offsetof(Table, header) == 0, "the header comes first");
  module.add_object(attribute, pybind11::capsule(&table, capsule_name));
}

namespace detail {

template <typename Table>
const Table& checked_table(const char* capsule_name, std::uint32_t version) {
  // exit-safety: allow, the module is imported already: the lookup runs no Python code
  auto* table = static_cast<const Table*>(PyCapsule_Import(capsule_name, 0));
  if (table == nullptr) throw pybind11::error_already_set();
  if (table->header.version != version || table->header.size != sizeof(Table)) {
    PyErr_Format(PyExc_ImportError, "%s is version %u of %u bytes; this module needs version %u of %zu bytes",
                 capsule_name, table->header.version, table->header.size, version, sizeof(Table));
    throw pybind11::error_already_set();
  }
  return *table;
}

}  // namespace detail

// Imports `module_name` and takes its table at the first call, and keeps it for
// the next. The GIL is held; no static guard around the import (see
// imported.hpp): the GIL orders the lookups.
template <typename Table>
const Table& import_api(const char* module_name, const char* capsule_name, std::uint32_t version) {
  static const Table* table = nullptr;
  if (table == nullptr) {
    import_module(module_name);  // the capsule lookup does not import submodules
    table = &detail::checked_table<Table>(capsule_name, version);
  }
  return *table;
}

// The table once `module_name` has been loaded by someone, else nullptr. The GIL is held.
template <typename Table>
const Table* loaded_api(const char* module_name, const char* capsule_name, std::uint32_t version) {
  PyObject* module = PyImport_GetModule(pybind11::str(module_name).ptr());
  if (module == nullptr) {
    if (PyErr_Occurred()) throw pybind11::error_already_set();
    return nullptr;
  }
  Py_DECREF(module);
  return &detail::checked_table<Table>(capsule_name, version);
}

}  // namespace sensor::glue
