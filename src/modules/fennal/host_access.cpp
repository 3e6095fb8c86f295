#include "host_access.hpp"

#include "pyglue/exit_safe.hpp"

namespace sensor::fennal {

bool running_on_windows() {
  const py::object system = glue::call(glue::import_module("platform").attr("system"));
  return PyUnicode_Check(system.ptr()) && system.equal(py::str("Windows"));
}

py::object attribute_or_none(py::handle owner, py::handle name) {
  PyObject* value = PyObject_GetAttr(owner.ptr(), name.ptr());
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

py::object attribute_or_none(py::handle owner, const char* name) { return attribute_or_none(owner, py::str(name)); }

py::object module_attribute(const char* name) { return glue::import_module(kModuleName).attr(name); }

void log_debug(const char* message) { glue::call_method(module_attribute("logger"), "debug", py::str(message)); }

void log_debug(const char* message, py::handle argument) {
  glue::call_method(module_attribute("logger"), "debug", py::str(message), argument);
}

}  // namespace sensor::fennal
