// Calls out of C++ into code that may not return before the interpreter ends:
// application-supplied objects (pools, logging handlers) and waits.
//
// Python 3.12 ends a daemon thread that wants the GIL while the interpreter
// finalises by unwinding its stack (pthread_exit). On the way, the destructors
// of our frames would release Python objects without the GIL and crash the
// process. A call made through here parks its thread for good instead: nothing
// of ours is unwound, the thread holds no GIL, and the process ends around it.
// Our frames above such a call must hold no C++ lock.
#pragma once

#include "pyglue/api.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>

namespace sensor::glue {

// Never returns: the calling thread sleeps until the process ends.
[[noreturn]] SENSOR_GLUE_API void park_forever();

// PyEval_RestoreThread with the park on exit: takes the GIL back after a wait
// that released it.
SENSOR_GLUE_API void restore_thread_parking(PyThreadState* state);

// Runs `wait` (which must not touch Python) with the GIL released, then takes
// the GIL back with the park on exit. The GIL is held.
template <typename Wait>
void wait_without_gil(Wait&& wait) {
  PyThreadState* state = PyEval_SaveThread();
  try {
    wait();
  } catch (...) {
    restore_thread_parking(state);
    throw;
  }
  restore_thread_parking(state);
}

// PyObject_Vectorcall and PyObject_VectorcallMethod with the park on exit:
// a new reference, or null with the Python error set.
SENSOR_GLUE_API PyObject* vectorcall_parking(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                                             PyObject* kwnames);
SENSOR_GLUE_API PyObject* vectorcall_method_parking(PyObject* name, PyObject* const* args, std::size_t nargsf,
                                                    PyObject* kwnames);

// object.method() or object.method(argument), for a method that may wait (a
// join, a timed result): raises what it raises. The GIL is held.
inline pybind11::object call_method_parking(pybind11::handle object, const char* method,
                                            pybind11::handle argument = pybind11::handle()) {
  pybind11::str name(method);
  PyObject* arguments[] = {object.ptr(), argument.ptr()};
  PyObject* result = vectorcall_method_parking(name.ptr(), arguments, argument ? 2 : 1, nullptr);
  if (result == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::object>(result);
}

}  // namespace sensor::glue
