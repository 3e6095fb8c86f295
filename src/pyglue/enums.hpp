// How every enum of the package is made: a real enum.Enum, IntEnum or IntFlag
// class (pybind11's native_enum), its members given as one table, added to the
// module by add_enum.
//
//   glue::add_enum<Rate>(module, "Rate", "enum.IntEnum", "Sampling rates.", {{"HZ_25", Rate::HZ_25}, ...});
#pragma once

#include <pybind11/native_enum.h>
#include <pybind11/pybind11.h>

#include <initializer_list>

namespace sensor::glue {

namespace py = pybind11;

template <typename Enum>
struct EnumMember {
  const char* name;
  Enum value;
};

// Makes the enum class `name`, a subclass of `base` ("enum.Enum", "enum.IntEnum",
// "enum.IntFlag"), with `members` (anything with `name` and `value`, such as a
// core table) in their order, adds it to `module` and returns it.
template <typename Enum, typename Members>
py::object add_enum(py::module_& module, const char* name, const char* base, const char* doc, const Members& members) {
  py::native_enum<Enum> added(module, name, base, doc);
  for (const auto& member : members) added.value(member.name, member.value);
  added.finalize();
  return module.attr(name);
}

template <typename Enum>
py::object add_enum(py::module_& module, const char* name, const char* base, const char* doc,
                    std::initializer_list<EnumMember<Enum>> members) {
  return add_enum<Enum, std::initializer_list<EnumMember<Enum>>>(module, name, base, doc, members);
}

}  // namespace sensor::glue
