// Methods of our own installed on classes of other packages (the host stack, the
// host-mode adapter). The body is C++; what it keeps (the method it replaces)
// travels as its bound state, never in a C++ static that would outlive the
// interpreter. A replaced class attribute carries a marker, so installing twice
// changes nothing.
#pragma once

#include "pyglue/arguments.hpp"
#include "pyglue/fastcall.hpp"

#include <pybind11/pybind11.h>

namespace sensor::gavrin {

namespace py = pybind11;

// Body of a foreign method: `state` is the object the builtin was made with; for a
// method, args[0] is the instance it was called on.
using StatefulBody = glue::MethodBody;

py::object builtin_with_state(PyMethodDef* def, py::handle state);

// A builtin whose body receives `state` first; called as a plain function.
template <StatefulBody Body>
py::object bound_function(py::handle state, const char* name) {
  static PyMethodDef def{name, glue::as_cfunction<&glue::method_entry<Body>>(), METH_FASTCALL | METH_KEYWORDS, nullptr};
  return builtin_with_state(&def, state);
}

// The same builtin, wrapped so that looking it up on an instance binds the instance
// as the first argument, as a function defined in the class would.
template <StatefulBody Body>
py::object method_for_class(py::handle state, const char* name) {
  py::object function = bound_function<Body>(state, name);
  PyObject* method = PyInstanceMethod_New(function.ptr());
  if (method == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(method);
}

// The parameters of a method that takes only its instance.
inline constexpr const char* kSelf[] = {"self"};

// The class's marker, False when absent.
bool is_marked(py::handle cls, const char* marker);
void mark(py::handle cls, const char* marker);

// The arguments a foreign method was called with, to pass on unchanged.
struct PassedArguments {
  py::tuple positional;  // the instance first
  py::dict keywords;
};
PassedArguments passed_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The instance a foreign method was called on; TypeError when called without one.
py::object instance_of(PyObject* const* args, Py_ssize_t nargs, const char* name);

// An error of the general kind (not a cancellation or an exit).
bool is_ordinary(const py::error_already_set& error);
std::string error_text(const py::error_already_set& error);

}  // namespace sensor::gavrin
