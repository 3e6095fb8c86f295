// _CleanupLock: the per-sensor lock that serialises a sensor's cleanups, and
// the one that gives its stream operations their turns. It
// works for coroutines of any event loop: a sensor is cleaned up on its own
// command loop, but after a failed connect on the shared loop, and a lock of
// asyncio's belongs to one loop. Waiters are served first come, first served;
// a release wakes the next waiter on its own loop, and a waiter that is gone
// (its loop closed, its wait cancelled, even just after the lock came to it)
// passes the lock on.
#pragma once

#include <pybind11/pybind11.h>

#include "pyglue/coroutine.hpp"

namespace sensor::tarnik {

namespace py = pybind11;

// A new, free lock. The GIL is held.
py::object make_cleanup_lock();

// Awaits `body` holding `lock` (None: no lock), which is let go on both paths,
// before a failure passes on; gives the body's result.
glue::Coro holding(py::object lock, glue::Coro body);

void add_cleanup_lock_type(py::module_& module);

}  // namespace sensor::tarnik
