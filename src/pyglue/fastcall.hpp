// How every function and method of the package is bound: the host's fastcall
// convention with keywords, the arguments taken through a Signature (exact host
// wording for wrong counts and keywords), C++ exceptions turned into Python
// errors by `guarded`. Functions are builtins that pickle by reference; methods
// are entries of a native type's method table (see native_type.hpp).
#pragma once

#include "pyglue/capi.hpp"

#include <pybind11/pybind11.h>

namespace sensor::glue {

namespace py = pybind11;

using FastcallBody = py::object (*)(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
using MethodBody = py::object (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
using NoArgumentsBody = py::object (*)(PyObject* self);
using OneArgumentBody = py::object (*)(PyObject* self, PyObject* argument);

template <FastcallBody Body>
PyObject* fastcall_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] { return Body(args, PyVectorcall_NARGS(nargs), kwnames).release().ptr(); });
}

template <MethodBody Body>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr,
                            [&] { return Body(self, args, PyVectorcall_NARGS(nargs), kwnames).release().ptr(); });
}

template <NoArgumentsBody Body>
PyObject* no_arguments_entry(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&] { return Body(self).release().ptr(); });
}

template <OneArgumentBody Body>
PyObject* one_argument_entry(PyObject* self, PyObject* argument) {
  return guarded<PyObject*>(nullptr, [&] { return Body(self, argument).release().ptr(); });
}

template <auto Entry>
constexpr PyCFunction as_cfunction() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Entry));
}

// A builtin function bound to `owner` (a module, or a class for a class-level
// operation) and reporting `module_name` as its module. `doc` starts with the
// text signature ("name(a, b=1)\n--\n\n...").
template <FastcallBody Body>
py::object make_fastcall(py::handle owner, py::handle module_name, const char* name, const char* doc) {
  // The method table must outlive the function object: it lives as long as the process.
  auto* def = new PyMethodDef{name, as_cfunction<&fastcall_entry<Body>>(), METH_FASTCALL | METH_KEYWORDS, doc};
  PyObject* function = PyCMethod_New(def, owner.ptr(), module_name.ptr(), nullptr);
  if (function == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(function);
}

template <FastcallBody Body>
py::object make_fastcall(py::module_& module, const char* name, const char* doc) {
  return make_fastcall<Body>(module, module.attr("__name__"), name, doc);
}

template <FastcallBody Body>
void def_fastcall(py::module_& module, const char* name, const char* doc) {
  module.attr(name) = make_fastcall<Body>(module, name, doc);
}

// A builtin of make_fastcall as a method of a class that Python source defines:
// looked up on an instance, the builtin gets that instance first.
inline py::object instance_method(py::handle function) {
  PyObject* method = PyInstanceMethod_New(function.ptr());
  if (method == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(method);
}

// A method table entry of a native type.
template <MethodBody Body>
constexpr PyMethodDef method(const char* name, const char* doc) {
  return {name, as_cfunction<&method_entry<Body>>(), METH_FASTCALL | METH_KEYWORDS, doc};
}

// A method without arguments: the host refuses any, in its own words.
template <NoArgumentsBody Body>
constexpr PyMethodDef method(const char* name, const char* doc) {
  return {name, as_cfunction<&no_arguments_entry<Body>>(), METH_NOARGS, doc};
}

// A method of exactly one positional argument (`__setstate__`): the host refuses
// other counts and keywords in its own words.
template <OneArgumentBody Body>
constexpr PyMethodDef method(const char* name, const char* doc) {
  return {name, as_cfunction<&one_argument_entry<Body>>(), METH_O, doc};
}

// A class method: the body gets the class first.
template <MethodBody Body>
constexpr PyMethodDef class_method(const char* name, const char* doc) {
  return {name, as_cfunction<&method_entry<Body>>(), METH_FASTCALL | METH_KEYWORDS | METH_CLASS, doc};
}

}  // namespace sensor::glue
