#include "pyglue/exit_hook.hpp"

#include "pyglue/exit_safe.hpp"
#include "pyglue/forced_unwind.hpp"
#include "pyglue/fork_child.hpp"
#include "pyglue/shutdown_waits.hpp"
#include "pyglue/stdlib_private.hpp"

#include <pthread.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace sensor::glue {

namespace py = pybind11;

namespace {

using Closers = std::vector<std::weak_ptr<ExitCloser>>;

// Pointers, so that a forked child can leave its parent's behind (see ForkedChild).
std::mutex* g_closers_mutex = new std::mutex();
Closers* g_closers = new Closers();  // guarded by *g_closers_mutex

void close_threads();
void stop_loops_and_flush_logs();

// A child forked on another thread than the main one never finalises: it ends
// when its last thread does, and the thread that forked is all it has. As that
// thread ends, while the host clears its state, the exit phases run on it as the
// interpreter's exit would run them, so that what the SDK started in the child
// ends too rather than keep the child alive.
pthread_t g_forking_off_main{};  // the thread of the latest fork begun off the main thread
bool g_forked_off_main = false;  // in such a child only; then the phases run at the end of:
pthread_t g_forking_thread{};    // the thread that forked it

// Kept in the thread state's dict of a thread that forks, which the host clears,
// with the GIL, as the thread ends.
constexpr const char* kThreadEndKey = "sensor exit at the forking thread's end";

void at_forking_thread_end(PyObject*) {
  if (!g_forked_off_main || !pthread_equal(pthread_self(), g_forking_thread)) return;
  PyObject* raised = PyErr_GetRaisedException();  // a destructor's caller may have an error set
  try {
    close_threads();
    stop_loops_and_flush_logs();
  } catch (...) {
    // The phases report their own failures; the thread ends all the same.
  }
  PyErr_SetRaisedException(raised);
}

// What the child of the next fork takes, made by the parent before it forks: in
// the child, fork() returns before anything of ours allocates, takes a lock or
// starts a thread. A thread of the parent may have held an allocator's lock at
// the fork (the sanitizers' allocator, unlike the C library's, takes no care of
// fork), and a child that waited for it would never end.
std::mutex* g_spare_closers_mutex = nullptr;  // the GIL guards the spares in the parent
Closers* g_spare_closers = nullptr;

// A forked child's exit closes only what the child starts. The parent's list
// is left as it is: a thread of the parent may have held its lock, or been
// changing it, at the fork.
struct ForkedChild final : ForgottenInChild {
  void forget_in_child() noexcept override {
    if (g_spare_closers == nullptr) {  // a fork that the host's fork hooks did not see
      g_spare_closers_mutex = new std::mutex();
      g_spare_closers = new Closers();
    }
    g_closers_mutex = std::exchange(g_spare_closers_mutex, nullptr);
    g_closers = std::exchange(g_spare_closers, nullptr);
    forget_gil_gate_entries_in_child();
    if (pthread_equal(pthread_self(), g_forking_off_main)) {
      g_forked_off_main = true;
      g_forking_thread = pthread_self();
    }
  }
};

// Touched with the GIL only.
std::vector<std::pair<ExitPhase, std::function<void()>>>& steps() {
  static auto* registered = new std::vector<std::pair<ExitPhase, std::function<void()>>>();
  return *registered;
}
bool g_installed = false;

// Runs one step; the GIL is held. Ctrl-C ends only the step it lands in and
// hurries the SDK's shutdown: the exit goes on, quietly.
template <typename Step>
void run_step(Step&& step) {
  try {
    step();
  } catch (py::error_already_set& e) {
    if (!is_interrupt(e)) return e.discard_as_unraisable("sensor exit hook");
    hurry_shutdown();
  }
  SENSOR_PASS_FORCED_UNWIND catch (...) {
    // A step that fails must not keep the others from running.
  }
}

void run_phase(ExitPhase phase) {
  enter_exit_phase(phase);
  for (auto& [step_phase, step] : steps()) {
    if (step_phase == phase) run_step(step);
  }
}

void close_threads() {
  enter_exit_phase(ExitPhase::CloseThreads);
  std::vector<std::weak_ptr<ExitCloser>> closers;
  without_gil([&] {  // never wait for the mutex while holding the GIL
    std::lock_guard lock(*g_closers_mutex);
    closers.swap(*g_closers);
  });
  for (auto it = closers.rbegin(); it != closers.rend(); ++it) {
    if (auto closer = it->lock()) run_step([&] { closer->close_at_exit(); });
  }
  run_phase(ExitPhase::CloseThreads);
}

void stop_loops_and_flush_logs() {
  run_phase(ExitPhase::StopLoops);
  run_phase(ExitPhase::FlushLogs);
  close_gil_gate();  // what the SDK runs has ended: a thread of it that still wants the GIL parks
}

bool is_main_thread() {
  const py::module_ threading = import_module("threading");
  return call_method(threading, "current_thread").is(call_method(threading, "main_thread"));
}

// A hook of os.register_at_fork, on the thread that forks, in the parent: what
// the child will take (see ForkedChild).
void prepare_for_fork() {
  if (g_spare_closers == nullptr) {
    g_spare_closers_mutex = new std::mutex();
    g_spare_closers = new Closers();
  }
  const py::dict held = py::reinterpret_borrow<py::dict>(PyThreadState_GetDict());  // the GIL is held: never null
  if (!held.contains(kThreadEndKey)) {
    PyObject* end = PyCapsule_New(&g_forking_thread, nullptr, &at_forking_thread_end);
    if (end == nullptr) throw py::error_already_set();
    held[kThreadEndKey] = py::reinterpret_steal<py::object>(end);
  }
  if (!is_main_thread()) g_forking_off_main = pthread_self();
}

}  // namespace

void register_exit_closer(std::weak_ptr<ExitCloser> closer) {
  std::lock_guard lock(*g_closers_mutex);
  std::erase_if(*g_closers, [](const std::weak_ptr<ExitCloser>& entry) { return entry.expired(); });
  g_closers->push_back(std::move(closer));
}

void at_exit(ExitPhase phase, std::function<void()> step) { steps().emplace_back(phase, std::move(step)); }

void install_exit_hook() {
  if (g_installed) return;
  g_installed = true;
  // threading's own exit hooks run before it joins non-daemon threads; a plain
  // atexit function would come after that join and never see an owned
  // non-daemon thread still running.
  py::module_ atexit = import_module("atexit");
  // logging's own shutdown is an atexit function too: registered before ours, it
  // runs after the log writers have written what is queued.
  import_module("logging");
  py::cpp_function close_hook(&close_threads);
  if (!stdlib_private::run_before_thread_joins(close_hook)) call_method(atexit, "register", close_hook);
  call_method(atexit, "register", py::cpp_function(&stop_loops_and_flush_logs));

  static auto* forked_child = new std::shared_ptr<ForkedChild>(std::make_shared<ForkedChild>());
  forget_in_forked_child(*forked_child);
  py::dict fork_hooks;
  fork_hooks["before"] = py::cpp_function(&prepare_for_fork);
  call_with_keywords(import_module("os").attr("register_at_fork"), py::tuple(), fork_hooks);
}

}  // namespace sensor::glue
