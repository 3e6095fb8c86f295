// How one extension module hands its C++ types and entry points to another:
// a table published as a capsule by the module that owns the types, checked
// for its version and size where it is imported (a module built against
// another layout fails to import instead of misreading memory).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace sensor::glue {

// The first member of every published table.
struct SharedApiHeader {
  std::uint32_t version;
  std::uint32_t size;  // sizeof the whole table
};

// Publishes `table` (which lives as long as the process) as `module`.`attribute`.
template <typename Table>
void publish_api(pybind11::module_& module, const char* attribute, const char* capsule_name, const Table& table) {
  static_assert(offsetof(Table, header) == 0, "the header comes first");
  module.add_object(attribute, pybind11::capsule(&table, capsule_name));
}

// Imports `module_name` and takes its table; the GIL is held. Raises ImportError
// when the table is of another version or size.
template <typename Table>
const Table& import_api(const char* module_name, const char* capsule_name, std::uint32_t version) {
  pybind11::module_::import(module_name);  // the capsule lookup does not import submodules
  auto* table = static_cast<const Table*>(PyCapsule_Import(capsule_name, 0));
  if (table == nullptr) throw pybind11::error_already_set();
  if (table->header.version != version || table->header.size != sizeof(Table)) {
    throw pybind11::import_error(std::string(capsule_name) + " has version " + std::to_string(table->header.version) +
                                 " and size " + std::to_string(table->header.size) + "; expected " +
                                 std::to_string(version) + " and " + std::to_string(sizeof(Table)));
  }
  return *table;
}

}  // namespace sensor::glue
