/*
 * Builds a heap type bound to its module from a spec and publishes it under a name.
 */
#include "pyglue/native_type.hpp"

namespace sensor::glue {

py::object add_type(py::module_& module, PyType_Spec& spec, const char* name, py::handle bases) {
  PyObject* type = PyType_FromModuleAndSpec(module.ptr(), &spec, bases.ptr());
  if (type == nullptr) throw py::error_already_set();
  // Takes ownership of the new reference the call returned.
  auto object = py::reinterpret_steal<py::object>(type);
  module.add_object(name, object);
  return object;
}

}  // namespace sensor::glue
