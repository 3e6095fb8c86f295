#include "sdk_loop.hpp"

#include "module_state.hpp"
#include "mossun_log.hpp"
#include "pyglue/guarded_step.hpp"
#include "pyglue/sdk_log.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_hook.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/imported.hpp"
#include "pyglue/stdlib_private.hpp"

#include <pybind11/eval.h>

#include <chrono>
#include <thread>
#include <vector>

namespace sensor::mossun {

namespace {

constexpr const char* kEventThreadName = "Pravenor event";
// How long the creating caller waits for a new private loop to run.
constexpr double kLoopStartBoundSeconds = 5.0;
constexpr auto kCancelToStopPause = std::chrono::milliseconds(200);
constexpr double kThreadJoinSeconds = 3.0;

// Serialises the test for a running SDK loop with the making of one. A host
// lock rather than a C++ mutex: its waiters wait without the GIL and never hold
// it while they wait for the GIL.
PyObject* g_loop_lock = nullptr;  // a threading.Lock made at load; lives as long as the process

constinit glue::Imported g_asyncio{"asyncio"};
constinit glue::Imported g_threading{"threading"};

class LoopLock {
 public:
  LoopLock() { glue::call_method(g_loop_lock, "acquire"); }
  ~LoopLock() {
    PyObject* pending = PyErr_GetRaisedException();
    try {
      glue::call_method(g_loop_lock, "release");
    } catch (py::error_already_set& failure) {
      failure.discard_as_unraisable(py::reinterpret_borrow<py::object>(g_loop_lock));
    }
    PyErr_SetRaisedException(pending);
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;
};

bool is_running(py::handle loop) { return !loop.is_none() && glue::call_method(loop, "is_running").cast<bool>(); }

py::object running_loop_of_this_thread() {
  // None when the calling thread runs no loop; the public getter raises instead.
  return glue::stdlib_private::running_loop_or_none();
}

// A private loop and its thread, while the thread may still run.
struct PrivateLoop {
  py::object loop;
  py::object thread;
  bool thread_ended() const { return !glue::call_method(thread, "is_alive").cast<bool>(); }
};

// Touched with the GIL only; lives as long as the process.
std::vector<PrivateLoop>& private_loops() {
  static auto* loops = new std::vector<PrivateLoop>();
  return *loops;
}

// A private loop still running at interpreter exit is stopped and its thread
// joined, so that the thread is not inside C++ code when the interpreter
// finalises. This runs among the host's exit functions, after the application's
// last non-daemon threads have ended: until then they may still use the loop.
void close_private_loops_at_exit() {
  LoopLock lock;  // a caller that is making a loop finishes first; the next one sees the exit
  for (PrivateLoop& entry : private_loops()) {
    if (entry.thread_ended()) continue;
    try {
      glue::call_method(entry.loop, "call_soon_threadsafe", entry.loop.attr("stop"));
    } catch (py::error_already_set&) {
      continue;  // already closed
    }
    glue::call_method(entry.thread, "join", kThreadJoinSeconds);
  }
}

// A forked child has none of its parent's threads: a loop that was running there
// only looks running (its thread id is set). The child starts afresh and makes
// its own loop on first use. The parent's objects are kept, never finalised in
// the child, where closing them would act on the parent's descriptors.
void forget_loops_in_child() {
  static auto* left_in_parent = new std::vector<py::object>();
  for (PrivateLoop& entry : private_loops()) {
    left_in_parent->push_back(std::move(entry.loop));
    left_in_parent->push_back(std::move(entry.thread));
  }
  private_loops().clear();
  left_in_parent->push_back(attribute("_runloop"));
  left_in_parent->push_back(
      py::reinterpret_steal<py::object>(g_loop_lock));  // perhaps held by a thread gone in the child
  g_loop_lock = glue::call_method(g_threading.get(), "Lock").release().ptr();
  set_attribute("_runloop", py::none());
  set_attribute("_event_thread", py::none());
  set_attribute("_needCloseRunloop", py::bool_(false));
}

constexpr const char* kEndedAtExit = "the SDK event loop has ended: the interpreter is exiting";

// Once the exit hook has stopped the private loops, a new one would be made on
// a thread that the interpreter is about to end (or cannot start at all).
void refuse_after_exit() {
  if (!glue::exit_phase_begun(glue::ExitPhase::StopLoops)) return;
  if (attribute("_needCloseRunloop").cast<bool>() || !is_running(attribute("_runloop"))) {
    glue::raise_error(PyExc_RuntimeError, kEndedAtExit);
  }
}

void make_private_loop() {
  set_attribute("_needCloseRunloop", py::bool_(true));
  py::object loop = glue::call_method(g_asyncio.get(), "new_event_loop");
  set_attribute("_runloop", loop);
  py::dict keywords;
  keywords["target"] = attribute("start_loop");
  keywords["args"] = py::make_tuple(loop);
  keywords["name"] = kEventThreadName;
  keywords["daemon"] = true;
  py::object thread = glue::call_with_keywords(g_threading.get().attr("Thread"), py::tuple(), keywords);
  set_attribute("_event_thread", thread);
  glue::call_method(thread, "start");

  auto& loops = private_loops();
  std::erase_if(loops, [](const PrivateLoop& entry) { return entry.thread_ended(); });
  loops.push_back({loop, thread});

  // Wait, bounded, until the loop runs its first callback.
  py::object started = glue::call_method(g_threading.get(), "Event");
  glue::call_method(loop, "call_soon_threadsafe", started.attr("set"));
  glue::call_method(started, "wait", kLoopStartBoundSeconds);
}

}  // namespace

void check_run_loop() {
  refuse_after_exit();
  if (is_running(attribute("_runloop"))) return;
  LoopLock lock;
  refuse_after_exit();
  if (is_running(attribute("_runloop"))) return;
  py::object running = running_loop_of_this_thread();
  if (!running.is_none()) {
    set_attribute("_runloop", running);
    // Only a loop the SDK made itself is ever stopped by Terminate.
    set_attribute("_needCloseRunloop", py::bool_(false));
    return;
  }
  // The host starts no thread once its exit has begun.
  if (glue::exit_begun()) glue::raise_error(PyExc_RuntimeError, kEndedAtExit);
  make_private_loop();
}

py::object target_loop(py::handle runloop) {
  if (!runloop.is_none()) return py::reinterpret_borrow<py::object>(runloop);
  return attribute("_runloop");
}

namespace {

py::object check_run_loop_entry() {
  check_run_loop();
  return py::none();
}

// Runs on the SDK loop's own thread.
py::object cancel_tasks_entry() {
  try {
    py::object tasks = glue::call_method(g_asyncio.get(), "all_tasks");
    for (py::handle task : tasks) {
      if (!glue::call_method(task, "done").cast<bool>()) glue::call_method(task, "cancel");
    }
  } catch (py::error_already_set&) {
    // The tasks not reached stay as they are.
  }
  return py::none();
}

py::object terminate_entry() {
  set_attribute("_terminated", py::bool_(true));
  py::object loop = attribute("_runloop");
  if (!attribute("_needCloseRunloop").cast<bool>() || loop.is_none()) return py::none();
  glue::guarded_step(kTag, "Error during terminate", [&] {
    if (is_running(loop)) {
      glue::call_method(loop, "call_soon_threadsafe", attribute("_cancel_tasks"));
      glue::without_gil([] { std::this_thread::sleep_for(kCancelToStopPause); });
      glue::call_method(loop, "call_soon_threadsafe", loop.attr("stop"));
    }
    py::object thread = attribute("_event_thread");
    if (!thread.is_none() && glue::call_method(thread, "is_alive").cast<bool>()) {
      glue::call_method(thread, "join", kThreadJoinSeconds);
    }
  });
  return py::none();
}

// The body of every event-loop thread of the SDK. Python code, so that a loop
// thread never sits inside a C++ frame while it waits.
constexpr const char* kStartLoopSource = R"(
def start_loop(loop, close_when_stopped=False):
    """Makes loop the current event loop of the calling thread and runs it until it is stopped, and then closes
    it when asked: a loop that nobody uses once stopped."""
    import asyncio
    asyncio.set_event_loop(loop)
    try:
        loop.run_forever()
    finally:
        if close_when_stopped:
            loop.close()
)";

}  // namespace

void add_sdk_loop(py::module_& module) {
  if (g_loop_lock == nullptr) {
    g_loop_lock = glue::call_method(g_threading.get(), "Lock").release().ptr();
    glue::at_exit(glue::ExitPhase::StopLoops, &close_private_loops_at_exit);
    py::dict hooks;
    hooks["after_in_child"] = py::cpp_function(&forget_loops_in_child);
    glue::call_with_keywords(glue::import_module("os").attr("register_at_fork"), py::tuple(), hooks);
  }
  py::exec(kStartLoopSource, module.attr("__dict__"));
  glue::def_function<&check_run_loop_entry>(module, "checkRunLoop", "Finds or makes the running SDK event loop.");
  glue::def_function<&terminate_entry>(module, "Terminate", "Raises the termination flag and ends a private SDK loop.");
  glue::def_function<&cancel_tasks_entry>(module, "_cancel_tasks",
                                          "Cancels every unfinished task of the running loop.");
}

}  // namespace sensor::mossun
