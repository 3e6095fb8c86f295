/*
 * Routes calls that may block through finalisation so that, with libstdc++, the forced unwind
 * ending such a thread parks it instead of unwinding our frames.
 */
#include "pyglue/parking_call.hpp"

#include "pyglue/forced_unwind.hpp"

#include <chrono>
#include <thread>

namespace sensor::glue {

void park_forever() {
  // An hour at a time, for good: the loop has no exit.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void restore_thread_parking(PyThreadState* state) {
  try {
    PyEval_RestoreThread(state);
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    park_forever();
#endif
  }
}

PyObject* vectorcall_parking(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  try {
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    park_forever();
#endif
  }
}

PyObject* vectorcall_method_parking(PyObject* name, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  try {
    return PyObject_VectorcallMethod(name, args, nargsf, kwnames);
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    park_forever();
#endif
  }
}

}  // namespace sensor::glue
