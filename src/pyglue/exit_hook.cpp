#include "pyglue/exit_hook.hpp"

#include "pyglue/exit_safe.hpp"
#include "pyglue/forced_unwind.hpp"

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

std::mutex g_closers_mutex;
std::vector<std::weak_ptr<ExitCloser>> g_closers;  // guarded by g_closers_mutex
std::atomic<int> g_phase{kNotBegun};               // the latest phase entered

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

// Runs one step; the GIL is held.
template <typename Step>
void run_step(Step&& step) {
  try {
    step();
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("sensor exit hook");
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
    std::lock_guard lock(g_closers_mutex);
    closers.swap(g_closers);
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

}  // namespace

void register_exit_closer(std::weak_ptr<ExitCloser> closer) {
  std::lock_guard lock(g_closers_mutex);
  std::erase_if(g_closers, [](const std::weak_ptr<ExitCloser>& entry) { return entry.expired(); });
  g_closers.push_back(std::move(closer));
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
}

}  // namespace sensor::glue
