#include "pyglue/exit_hook.hpp"

#include "pyglue/exit_safe.hpp"
#include "pyglue/forced_unwind.hpp"
#include "pyglue/fork_child.hpp"
#include "pyglue/shutdown_waits.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace sensor::glue {

namespace py = pybind11;

namespace {

constexpr int kNotBegun = -1;

// Pointers, so that a forked child can leave its parent's behind (see ParentClosers).
std::mutex* g_closers_mutex = new std::mutex();
std::vector<std::weak_ptr<ExitCloser>>* g_closers =
    new std::vector<std::weak_ptr<ExitCloser>>();  // guarded by *g_closers_mutex
std::atomic<int> g_phase{kNotBegun};               // the latest phase entered

// A forked child's exit closes only what the child starts. The parent's list
// is left as it is: a thread of the parent may have held its lock, or been
// changing it, at the fork.
struct ParentClosers final : ForgottenInChild {
  void forget_in_child() noexcept override {
    g_closers_mutex = new std::mutex();
    g_closers = new std::vector<std::weak_ptr<ExitCloser>>();
  }
};

bool g_forked_on_main_thread = true;  // the GIL guards it

// Touched with the GIL only.
std::vector<std::pair<ExitPhase, std::function<void()>>>& steps() {
  static auto* registered = new std::vector<std::pair<ExitPhase, std::function<void()>>>();
  return *registered;
}
bool g_installed = false;

void enter(ExitPhase phase) {
  int latest = g_phase.load();
  while (latest < static_cast<int>(phase) && !g_phase.compare_exchange_weak(latest, static_cast<int>(phase))) {
  }
}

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
  enter(phase);
  for (auto& [step_phase, step] : steps()) {
    if (step_phase == phase) run_step(step);
  }
}

void close_threads() {
  enter(ExitPhase::CloseThreads);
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
}

bool is_main_thread() {
  const py::module_ threading = import_module("threading");
  return call_method(threading, "current_thread").is(call_method(threading, "main_thread"));
}

// A hook of os.register_at_fork, on the thread that forks.
void note_forking_thread() { g_forked_on_main_thread = is_main_thread(); }

// A child forked on another thread than the main one never finalises: it ends
// when its last thread does, and the thread that forked is all it has. Once
// that thread ends, the exit phases run as the interpreter's exit would run
// them, so that what the SDK started in the child ends too rather than keep
// the child alive.
void run_exit_phases_after(const py::object& forking) {
  try {
    call_method(forking, "join");
  } catch (py::error_already_set&) {
    return;  // a thread that threading did not start cannot be joined: nothing to watch
  }
  close_threads();
  stop_loops_and_flush_logs();
}

// A hook of os.register_at_fork, in the child.
void watch_forking_thread_in_child() {
  if (g_forked_on_main_thread) return;
  const py::module_ threading = import_module("threading");
  const py::object forking = call_method(threading, "current_thread");
  py::dict keywords;
  keywords["target"] = py::cpp_function([forking] { run_exit_phases_after(forking); });
  keywords["name"] = "Sensor exit after fork";
  keywords["daemon"] = true;
  try {
    call_method(call_with_keywords(threading.attr("Thread"), py::tuple(), keywords), "start");
  } catch (py::error_already_set& e) {
    // A child forked while its parent was exiting starts no thread, the SDK's neither: nothing to end.
    if (!e.matches(PyExc_RuntimeError)) e.discard_as_unraisable("sensor exit hook in a forked child");
  }
}

}  // namespace

void register_exit_closer(std::weak_ptr<ExitCloser> closer) {
  std::lock_guard lock(*g_closers_mutex);
  std::erase_if(*g_closers, [](const std::weak_ptr<ExitCloser>& entry) { return entry.expired(); });
  g_closers->push_back(std::move(closer));
}

void at_exit(ExitPhase phase, std::function<void()> step) { steps().emplace_back(phase, std::move(step)); }

bool exit_phase_begun(ExitPhase phase) noexcept { return g_phase.load() >= static_cast<int>(phase); }

bool exit_begun() noexcept { return g_phase.load() != kNotBegun; }

void install_exit_hook() {
  if (g_installed) return;
  g_installed = true;
  // threading's own exit hooks run before it joins non-daemon threads; a plain
  // atexit function would come after that join and never see an owned
  // non-daemon thread still running.
  py::module_ threading = import_module("threading");
  py::module_ atexit = import_module("atexit");
  // logging's own shutdown is an atexit function too: registered before ours, it
  // runs after the log writers have written what is queued.
  import_module("logging");
  py::cpp_function close_hook(&close_threads);
  if (py::hasattr(threading, "_register_atexit")) {
    call_method(threading, "_register_atexit", close_hook);
  } else {
    call_method(atexit, "register", close_hook);
  }
  call_method(atexit, "register", py::cpp_function(&stop_loops_and_flush_logs));

  static auto* parent_closers = new std::shared_ptr<ParentClosers>(std::make_shared<ParentClosers>());
  forget_in_forked_child(*parent_closers);
  py::dict fork_hooks;
  fork_hooks["before"] = py::cpp_function(&note_forking_thread);
  fork_hooks["after_in_child"] = py::cpp_function(&watch_forking_thread_in_child);
  call_with_keywords(import_module("os").attr("register_at_fork"), py::tuple(), fork_hooks);
}

}  // namespace sensor::glue
