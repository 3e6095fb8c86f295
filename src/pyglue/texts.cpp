#include "pyglue/texts.hpp"

#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"

namespace sensor::glue {

std::string str_text(py::handle value) {
  if (const auto text = exact_text(value)) return std::string(*text);
  return call(reinterpret_cast<PyObject*>(&PyUnicode_Type), value).cast<std::string>();
}

std::string repr_text(py::handle value) {
  const py::object text = py::reinterpret_steal<py::object>(PyObject_Repr(value.ptr()));
  if (!text) throw py::error_already_set();
  return str_text(text);
}

std::string error_text(py::error_already_set& error) {
  try {
    return str_text(error.value());
  } catch (py::error_already_set&) {
    return {};
  }
}

}  // namespace sensor::glue
