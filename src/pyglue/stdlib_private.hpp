// The private names of Python's library that the SDK uses, each for what no
// public interface does, kept in this one place with why (those of its C API
// in stdlib_private_capi.hpp beside it); any Python release may change them,
// and tests/python/test_stdlib_private.py fails once one is gone or means
// something else. Nothing outside these files names one.
#pragma once

#include "pyglue/api.hpp"

#include <pybind11/pybind11.h>

namespace sensor::glue::stdlib_private {

namespace py = pybind11;

// asyncio._get_running_loop: the loop running on this thread, or None. The public get_running_loop raises
// instead, which every record published on the data path would pay for. The function itself (borrowed), for a
// caller that keeps it, and its call. The GIL is held.
SENSOR_GLUE_API py::handle running_loop_or_none_function();
SENSOR_GLUE_API py::object running_loop_or_none();

// threading._register_atexit: `hook` runs before threading joins the non-daemon threads at exit, where an atexit
// function runs only after that join. False when this Python has no such call. The GIL is held.
SENSOR_GLUE_API bool run_before_thread_joins(py::handle hook);

// A lock's _at_fork_reinit: in a forked child, a lock that a thread of the parent may have held, made free in
// place, where its holders look it up. The GIL is held.
SENSOR_GLUE_API void free_lock_in_child(py::handle lock);

// Whether the multiprocessing process `process` has ended. One that has is reaped here and its exit code recorded
// in its object (`_popen.returncode`) in the same step, with no Python code between them: a KeyboardInterrupt
// that came between multiprocessing's own reap (in is_alive or join) and its record of it left the object taking
// the process, gone for good, for alive, so that no end, join or close of it worked again. The GIL is held.
SENSOR_GLUE_API bool process_ended(const py::object& process);

// multiprocessing.process._children: in a forked child, `process` (a child of the parent's) forgotten, so that
// multiprocessing's exit hook neither terminates nor joins it. The GIL is held.
SENSOR_GLUE_API void forget_parents_child(py::handle process);

}  // namespace sensor::glue::stdlib_private
