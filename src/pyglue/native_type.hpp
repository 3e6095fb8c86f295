// How every type of the package is made: a PyType_Spec (slots written against
// the C API, methods from fastcall.hpp, entry points wrapped in `guarded`),
// instantiated for a module and added to it by add_type.
#pragma once

#include "pyglue/api.hpp"
#include "pyglue/capi.hpp"

#include <pybind11/pybind11.h>

namespace sensor::glue {

namespace py = pybind11;

// Makes the type of `spec` for `module`, with `bases` (a type or a tuple of
// types; none for object), and adds it to the module as `name`. The GIL is held.
SENSOR_GLUE_API py::object add_type(py::module_& module, PyType_Spec& spec, const char* name,
                                    py::handle bases = py::handle());

using GetterBody = py::object (*)(PyObject* self);

template <GetterBody Body>
PyObject* getter_entry(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] { return Body(self).release().ptr(); });
}

// A read-only attribute of a native type, for its Py_tp_getset table.
template <GetterBody Body>
constexpr PyGetSetDef getter(const char* name, const char* doc = nullptr) {
  return {name, &getter_entry<Body>, nullptr, doc, nullptr};
}

}  // namespace sensor::glue
