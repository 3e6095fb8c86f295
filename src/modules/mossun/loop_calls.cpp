#include "loop_calls.hpp"

#include "module_state.hpp"
#include "mossun_log.hpp"
#include "poll_pause.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/sdk_log.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/forced_unwind.hpp"
#include "pyglue/imported.hpp"
#include "pyglue/texts.hpp"
#include "pyglue/stdlib_private.hpp"
#include "sdk_loop.hpp"

#include <string>

namespace sensor::mossun {

namespace py = pybind11;

namespace {

constexpr double kPollSeconds = 0.1;
// After termination a pending async_call keeps polling, without blocking its
// loop, for this many passes before it gives up.
constexpr int kPassesAfterTermination = 10;

// The default time-out, read from _TIMEOUT once at load.
PyObject* g_default_timeout = nullptr;

py::object default_timeout() { return py::reinterpret_borrow<py::object>(g_default_timeout); }

constinit glue::Imported g_asyncio{"asyncio"};

py::handle asyncio() { return g_asyncio.get(); }

// Only failures of the work are turned into None; interrupts and exits go on.
bool is_work_failure(py::error_already_set& error) { return error.matches(PyExc_Exception); }

bool is_done(py::handle handle) { return glue::call_method(handle, "done").cast<bool>(); }

// Keeps the handle referenced until its work completes.
void track(py::handle handle) {
  py::object running_tasks = attribute("running_tasks");
  glue::call_method(running_tasks, "add", handle);
  glue::call_method(handle, "add_done_callback", running_tasks.attr("remove"));
}

void close_unrun(py::handle awaitable) {
  if (py::hasattr(awaitable, "close")) glue::call_method(awaitable, "close");
}

// checkRunLoop for an operation on `function`: a work that can never run (the
// loop cannot be found or made) is closed unrun before the failure goes on.
void check_run_loop_for(py::handle function) {
  try {
    check_run_loop();
  }
  SENSOR_PASS_FORCED_UNWIND catch (...) {
    try {
      close_unrun(function);
    } catch (py::error_already_set&) {
      // The loop's failure is the one the caller gets.
    }
    throw;
  }
}

// Wraps the work in a time-out and submits it to `loop`; returns the completion handle.
py::object hand_over(py::object function, py::object timeout, py::object loop) {
  py::object wrapped = glue::call_method(asyncio(), "wait_for", function, timeout);
  py::object handle;
  try {
    handle = glue::call_method(asyncio(), "run_coroutine_threadsafe", wrapped, loop);
  } catch (py::error_already_set&) {
    close_unrun(wrapped);
    close_unrun(function);
    throw;
  }
  track(handle);
  return handle;
}

py::object or_default(py::handle given, py::object fallback) {
  return given ? py::reinterpret_borrow<py::object>(given) : std::move(fallback);
}

py::object sync_call(glue::Arguments<3> arguments) {
  const auto [function_arg, timeout_arg, runloop_arg] = arguments;
  py::object function = py::reinterpret_borrow<py::object>(function_arg);
  py::object timeout = or_default(timeout_arg, default_timeout());
  py::object runloop = or_default(runloop_arg, py::none());

  check_run_loop_for(function);
  py::object loop = target_loop(runloop);
  // Waiting here would stall the very loop that has to run the work.
  if (!loop.is_none() && glue::stdlib_private::running_loop_or_none().is(loop)) {
    close_unrun(function);
    sdklog::error(kTag,
                  "sync_call failed: called on the thread that runs the target event loop (await the async form "
                  "there)");
    return py::none();
  }
  try {
    py::object handle = hand_over(function, timeout, loop);
    // Waits with the GIL released; a daemon thread still waiting at exit parks there.
    return glue::call_method(handle, "result", timeout);
  } catch (py::error_already_set& e) {
    if (!is_work_failure(e)) throw;
    sdklog::error(kTag, "sync_call failed: " + glue::error_text(e));
    return py::none();
  }
}

glue::Coro await_call(py::object function, py::object timeout, py::object runloop) {
  check_run_loop_for(function);
  py::object loop = target_loop(runloop);
  py::object handle;
  try {
    handle = hand_over(function, timeout, loop);
  } catch (py::error_already_set& e) {
    if (!is_work_failure(e)) throw;
    sdklog::error(kTag, "async_call failed: " + glue::error_text(e));
    co_return py::none();
  }
  PollPause pause;  // each pass ends early once the work completes
  while (!terminated() && !is_done(handle)) co_await pause.next(handle, kPollSeconds);

  const bool pending_at_termination = !is_done(handle);
  if (pending_at_termination) {
    // The work may be queued on this very loop: wait for it without blocking, but not for ever.
    for (int pass = 0; pass < kPassesAfterTermination && !is_done(handle); ++pass) {
      co_await pause.next(handle, kPollSeconds);
    }
    if (!is_done(handle)) {
      sdklog::error(kTag, "async_call result failed: ");
      co_return py::none();
    }
  }
  if (glue::call_method(handle, "cancelled").cast<bool>()) {
    if (pending_at_termination) sdklog::error(kTag, "async_call result failed: ");
    co_return py::none();
  }
  try {
    co_return glue::call_method(handle, "result");
  } catch (py::error_already_set& e) {
    if (!is_work_failure(e)) throw;
    sdklog::error(kTag, "async_call result failed: " + glue::error_text(e));
  }
  co_return py::none();
}

py::object async_call(glue::Arguments<3> arguments) {
  const auto [function, timeout, runloop] = arguments;
  return await_call(py::reinterpret_borrow<py::object>(function), or_default(timeout, default_timeout()),
                    or_default(runloop, py::none()))
      .named("async_call")
      .to_python();
}

py::object async_exec(glue::Arguments<2> arguments) {
  const auto [function, runloop_arg] = arguments;
  check_run_loop_for(function);
  py::object loop = target_loop(or_default(runloop_arg, py::none()));
  try {
    py::object handle = glue::call_method(asyncio(), "run_coroutine_threadsafe", function, loop);
    track(handle);
  } catch (py::error_already_set& e) {
    if (!is_work_failure(e)) throw;
    sdklog::error(kTag, "async_exec failed: " + glue::error_text(e));
  }
  return py::none();
}

}  // namespace

void add_loop_calls(py::module_& module) {
  g_default_timeout = py::object(module.attr("_TIMEOUT")).release().ptr();
  glue::def_function<&sync_call>(module, "sync_call", {"function", "_timeout=10", "runloop=None"},
                                 "Runs the awaitable on the SDK loop and waits for its result; None on any failure.");
  glue::def_function<&async_call>(
      module, "async_call", {"function", "_timeout=10", "runloop=None"},
      "An awaitable that runs the awaitable on the SDK loop and yields its result; None on any failure.");
  glue::def_function<&async_exec>(module, "async_exec", {"function", "runloop=None"},
                                  "Hands the coroutine to the SDK loop and returns at once.");
}

}  // namespace sensor::mossun
