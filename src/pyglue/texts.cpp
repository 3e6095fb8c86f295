#include "pyglue/texts.hpp"

#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"

namespace sensor::glue {

std::string str_text(py::handle value) {
  if (const auto text = exact_text(value)) return std::string(*text);
  return call(reinterpret_cast<PyObject*>(&PyUnicode_Type), value).cast<std::string>();
}

std::string error_text(py::error_already_set& error) {
  try {
    return str_text(error.value());
  } catch (py::error_already_set&) {
    return {};
  }
}

}  // namespace sensor::glue
