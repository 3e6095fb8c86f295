/*
 * Turns Python values into UTF-8 strings for log lines: an exact str is read in place, and
 * anything else goes through the host's str() or repr().
 */
#include "pyglue/texts.hpp"

#include "pyglue/exit_safe.hpp"

namespace sensor::glue {

std::optional<std::string_view> exact_text(py::handle value) {
  if (!PyUnicode_CheckExact(value.ptr())) return std::nullopt;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (text == nullptr) {
    // The encoding error is cleared so that the caller's fallback to str() starts with no error
    // pending.
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(text, static_cast<std::size_t>(size));
}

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
