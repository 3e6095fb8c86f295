// Typed calls on the host's concurrency objects that the modules drive: event
// loops, their futures and tasks, asyncio locks and threading threads. Each
// goes through the exit-safe call of exit_safe.hpp and raises what the call
// raises. The GIL is held.
#pragma once

#include "pyglue/api.hpp"

#include <pybind11/pybind11.h>

namespace sensor::glue {

namespace py = pybind11;

// An event loop: not None and not closed.
SENSOR_GLUE_API bool loop_open(py::handle loop);
SENSOR_GLUE_API bool loop_closed(py::handle loop);
SENSOR_GLUE_API py::object create_task(py::handle loop, py::handle coroutine);
SENSOR_GLUE_API py::object create_future(py::handle loop);
SENSOR_GLUE_API py::object run_until_complete(py::handle loop, py::handle awaitable);
// loop.shutdown_default_executor(seconds): an awaitable.
SENSOR_GLUE_API py::object shutdown_default_executor(py::handle loop, double seconds);
SENSOR_GLUE_API void call_soon_threadsafe(py::handle loop, py::handle callback);
// loop.call_soon_threadsafe(loop.stop): the loop stops once it runs what is ready.
SENSOR_GLUE_API void stop_soon(py::handle loop);

// A future or a task.
SENSOR_GLUE_API bool future_done(py::handle future);
SENSOR_GLUE_API bool future_cancelled(py::handle future);
SENSOR_GLUE_API void cancel(py::handle future);
SENSOR_GLUE_API void set_result(py::handle future, py::handle value);
SENSOR_GLUE_API void set_exception(py::handle future, py::handle exception);
SENSOR_GLUE_API py::object future_result(py::handle future);
SENSOR_GLUE_API py::object future_exception(py::handle future);
SENSOR_GLUE_API void add_done_callback(py::handle future, py::handle callback);

// An asyncio lock: the awaitable of its acquire, and its release.
SENSOR_GLUE_API py::object acquire_lock(py::handle lock);
SENSOR_GLUE_API void release_lock(py::handle lock);

// A threading.Thread, or a process: alive, started, joined within `seconds`.
SENSOR_GLUE_API bool thread_alive(py::handle thread);
SENSOR_GLUE_API void start_thread(py::handle thread);
SENSOR_GLUE_API void join_thread(py::handle thread, double seconds);

// object.close(): a coroutine, a loop, a queue, or whatever the object closes; its result.
SENSOR_GLUE_API py::object close_object(py::handle object);

}  // namespace sensor::glue
