// Module-level functions with the host's vectorcall convention, for operations
// that take their arguments through a Signature (exact host wording for wrong
// counts and keywords) and are called often enough that pybind11's dispatcher
// would dominate. The function object pickles by reference like any builtin.
#pragma once

#include "pyglue/capi.hpp"

#include <pybind11/pybind11.h>

namespace sensor::glue {

namespace py = pybind11;

using FastcallBody = py::object (*)(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

template <FastcallBody Body>
PyObject* fastcall_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] { return Body(args, PyVectorcall_NARGS(nargs), kwnames).release().ptr(); });
}

// A builtin function object bound to `module` (for a class-level operation,
// wrap it in staticmethod).
template <FastcallBody Body>
py::object make_fastcall(py::module_& module, const char* name, const char* doc) {
  // The method table must outlive the function object: it lives as long as the process.
  auto* def = new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<Body>)),
                              METH_FASTCALL | METH_KEYWORDS, doc};
  PyObject* function = PyCMethod_New(def, module.ptr(), module.attr("__name__").ptr(), nullptr);
  if (function == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(function);
}

template <FastcallBody Body>
void def_fastcall(py::module_& module, const char* name, const char* doc) {
  module.attr(name) = make_fastcall<Body>(module, name, doc);
}

}  // namespace sensor::glue
