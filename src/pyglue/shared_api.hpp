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
#include <cstring>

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

// Imports `module_name` and takes its table at the first call, and keeps it for
// the next. The capsule is read off the module itself, not by its dotted name
// (PyCapsule_Import reads the package's attribute): another thread's import
// puts a module in sys.modules a moment before it becomes that attribute. The
// GIL is held; no static guard around the import (see imported.hpp): the GIL
// orders the lookups.
template <typename Table>
const Table& import_api(const char* module_name, const char* capsule_name, std::uint32_t version) {
  static const Table* table = nullptr;
  if (table == nullptr) {
    pybind11::module_ module = import_module(module_name);
    const char* attribute = std::strrchr(capsule_name, '.') + 1;  // "<module>.<attribute>"
    pybind11::object capsule = get_attribute(module, attribute);
    auto* found = static_cast<const Table*>(PyCapsule_GetPointer(capsule.ptr(), capsule_name));
    if (found == nullptr) throw pybind11::error_already_set();
    if (found->header.version != version || found->header.size != sizeof(Table)) {
      PyErr_Format(PyExc_ImportError, "%s is version %u of %u bytes; this module needs version %u of %zu bytes",
                   capsule_name, found->header.version, found->header.size, version, sizeof(Table));
      throw pybind11::error_already_set();
    }
    table = found;
  }
  return *table;
}

}  // namespace sensor::glue
