// The private names of Python's C API that the runtime uses, each for what no
// public call of Python 3.12 does, with why. Apart from the library's
// (stdlib_private.hpp), whose calls go through the exit-safe primitives that
// need these: so this file includes nothing of the runtime.
// tests/python/test_stdlib_private.py fails once one is gone or means
// something else. Nothing outside this file names one.
#pragma once

#include <Python.h>

namespace sensor::glue::stdlib_private {

// _Py_IsFinalizing: whether the interpreter has begun to finalise, asked by a thread that may not hold the GIL and
// must not run Python code (sys.is_finalizing needs both). Public from Python 3.13 on, as Py_IsFinalizing.
inline bool host_finalizing() noexcept { return _Py_IsFinalizing() != 0; }

// _PyThreadState_UncheckedGet: whether this thread holds the GIL. PyThreadState_Get aborts the process where the
// thread holds none, and PyGILState_Check says yes on every thread once a subinterpreter exists. Public from
// Python 3.13 on, as PyThreadState_GetUnchecked.
inline bool this_thread_holds_gil() noexcept { return _PyThreadState_UncheckedGet() != nullptr; }

}  // namespace sensor::glue::stdlib_private
