/*
 * Each function is one method call on a host object, made through call_method from exit_safe.hpp
 * (stop_soon also uses get_attribute). The result is returned as the Python object, cast to bool,
 * or dropped. Nothing is kept between calls.
 */
#include "pyglue/host_calls.hpp"

#include "pyglue/exit_safe.hpp"

namespace sensor::glue {

// None is checked first, so an absent loop reads as not open and is_closed is never looked up on
// None.
bool loop_open(py::handle loop) { return !loop.is_none() && !loop_closed(loop); }

// The returned value is cast to a C++ bool; an error raised by is_closed itself propagates.
bool loop_closed(py::handle loop) { return call_method(loop, "is_closed").cast<bool>(); }

py::object create_task(py::handle loop, py::handle coroutine) { return call_method(loop, "create_task", coroutine); }

py::object create_future(py::handle loop) { return call_method(loop, "create_future"); }

py::object run_until_complete(py::handle loop, py::handle awaitable) {
  return call_method(loop, "run_until_complete", awaitable);
}

py::object shutdown_default_executor(py::handle loop, double seconds) {
  return call_method(loop, "shutdown_default_executor", seconds);
}

void call_soon_threadsafe(py::handle loop, py::handle callback) { call_method(loop, "call_soon_threadsafe", callback); }

// The bound loop.stop is fetched here, on the calling thread, and handed over as the callback; the
// loop's thread only calls it.
void stop_soon(py::handle loop) { call_soon_threadsafe(loop, get_attribute(loop, "stop")); }

bool future_done(py::handle future) { return call_method(future, "done").cast<bool>(); }

bool future_cancelled(py::handle future) { return call_method(future, "cancelled").cast<bool>(); }

void cancel(py::handle future) { call_method(future, "cancel"); }

void set_result(py::handle future, py::handle value) { call_method(future, "set_result", value); }

void set_exception(py::handle future, py::handle exception) { call_method(future, "set_exception", exception); }

py::object future_result(py::handle future) { return call_method(future, "result"); }

py::object future_exception(py::handle future) { return call_method(future, "exception"); }

void add_done_callback(py::handle future, py::handle callback) { call_method(future, "add_done_callback", callback); }

// acquire() is returned unawaited: for an asyncio lock it is a coroutine, and the caller holds the
// lock only once it has awaited it.
py::object acquire_lock(py::handle lock) { return call_method(lock, "acquire"); }

void release_lock(py::handle lock) { call_method(lock, "release"); }

bool thread_alive(py::handle thread) { return call_method(thread, "is_alive").cast<bool>(); }

void start_thread(py::handle thread) { call_method(thread, "start"); }

// `seconds` is join's timeout, and join returns when it expires without raising, so thread_alive
// tells afterwards whether the thread ended.
void join_thread(py::handle thread, double seconds) { call_method(thread, "join", seconds); }

py::object close_object(py::handle object) { return call_method(object, "close"); }

}  // namespace sensor::glue
