#include "pyglue/exit_hook.hpp"

#include "pyglue/forced_unwind.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace sensor::glue {

namespace py = pybind11;

namespace {

std::mutex g_mutex;
std::vector<std::weak_ptr<ExitCloser>> g_closers;
std::atomic<bool> g_started{false};
bool g_installed = false;  // guarded by the GIL

void run_exit_hook() {
  g_started.store(true);
  std::vector<std::weak_ptr<ExitCloser>> closers;
  {
    py::gil_scoped_release nogil;  // never wait for the mutex while holding the GIL
    std::lock_guard lock(g_mutex);
    closers.swap(g_closers);
  }
  for (auto it = closers.rbegin(); it != closers.rend(); ++it) {
    if (auto closer = it->lock()) {
      try {
        closer->close_at_exit();
      } catch (py::error_already_set& e) {
        e.discard_as_unraisable("sensor exit hook");
      } SENSOR_PASS_FORCED_UNWIND catch (...) {
        // An owner that fails to close must not keep the others open.
      }
    }
  }
}

}  // namespace

void register_exit_closer(std::weak_ptr<ExitCloser> closer) {
  std::lock_guard lock(g_mutex);
  std::erase_if(g_closers, [](const std::weak_ptr<ExitCloser>& entry) { return entry.expired(); });
  g_closers.push_back(std::move(closer));
}

void install_exit_hook() {
  if (g_installed) return;
  g_installed = true;
  // threading's own exit hooks run before it joins non-daemon threads; a plain
  // atexit hook would come after that join and never see an owned non-daemon
  // thread still running.
  py::module_ threading = py::module_::import("threading");
  py::cpp_function hook(&run_exit_hook);
  if (py::hasattr(threading, "_register_atexit")) {
    threading.attr("_register_atexit")(hook);
  } else {
    py::module_::import("atexit").attr("register")(hook);
  }
}

bool exit_hook_started() noexcept { return g_started.load(); }

}  // namespace sensor::glue
