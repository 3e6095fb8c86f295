// Methods of ours installed on classes of other packages (the host stack, a BLE
// library's client), the one way to replace a foreign method. The body is C++;
// what it keeps (the method it replaces) travels as the function's state, never
// in a C++ static that would outlive the interpreter. A class whose attributes
// were replaced carries a marker, so installing twice changes nothing.
//
//   py::object patched_close(PyObject* state, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
//   if (!glue::is_marked(cls, kMarker)) {
//     const py::object replacement = glue::stateful_function<&patched_close>(cls.attr("close"), "close");
//     glue::replace_and_mark(cls, kMarker, {{cls, "close", replacement}});
//   }
#pragma once

#include "pyglue/api.hpp"
#include "pyglue/capi.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/fastcall.hpp"

#include <pybind11/pybind11.h>

#include <vector>

namespace sensor::glue {

namespace py = pybind11;

// Body of a stateful function: `state` is the object the function was made with;
// called through an instance, args[0] is that instance.
using StatefulBody = MethodBody;

namespace detail {

SENSOR_GLUE_API py::object new_stateful_function(vectorcallfunc entry, py::handle state, const char* name);
SENSOR_GLUE_API PyObject* state_of_function(PyObject* function);

template <StatefulBody Body>
PyObject* stateful_entry(PyObject* function, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    return Body(state_of_function(function), args, PyVectorcall_NARGS(nargsf), kwnames).release().ptr();
  });
}

}  // namespace detail

// A function that runs Body with `state`, named `name`. Stored on a class, it
// binds the instance it is looked up on, as a function defined in the class
// would; it has a __dict__, so functools.wraps can make it stand for the method
// it replaces. Called as it is, it is a plain callable (a loop's callback).
template <StatefulBody Body>
py::object stateful_function(py::handle state, const char* name) {
  return detail::new_stateful_function(&detail::stateful_entry<Body>, state, name);
}

// Whether `cls` carries `marker`, by truth; an absent marker is false.
SENSOR_GLUE_API bool is_marked(py::handle cls, const char* marker);

// One attribute of a foreign class and its new value.
struct Replacement {
  py::object owner;
  const char* name;
  py::object value;
};

// Sets every replacement, then `marker` on `marked`: a class is marked only once
// all of its replacements are in place.
SENSOR_GLUE_API void replace_and_mark(py::handle marked, const char* marker,
                                      const std::vector<Replacement>& replacements);

// The arguments a foreign method was called with, to pass on unchanged.
struct PassedArguments {
  py::tuple positional;  // the instance first
  py::dict keywords;
};
SENSOR_GLUE_API PassedArguments passed_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The instance a foreign method was called on; TypeError when called without one.
SENSOR_GLUE_API py::object instance_of(PyObject* const* args, Py_ssize_t nargs, const char* name);

// The coroutine of a method that wraps the one it replaces, made from the function's state and the arguments
// of the call (the instance first).
using WrappingCoroutine = Coro (*)(py::object state, PassedArguments passed);

// The body of such a method: make(state, arguments) handed to Python as a coroutine named `name`; TypeError
// when called without an instance.
SENSOR_GLUE_API py::object wrapping_call(WrappingCoroutine make, PyObject* state, PyObject* const* args,
                                         Py_ssize_t nargs, PyObject* kwnames, const char* name);

// The Python type of stateful functions, made once per process by the runtime's initialisation.
void initialize_stateful_function_type();

}  // namespace sensor::glue
