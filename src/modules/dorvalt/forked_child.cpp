// A child made by os.fork() owns none of its parent's worker, lanes or
// threads. Its copy of each proxy stops at the fork without a word to the
// worker: every command then answers at once as after stop, and the child's
// exit neither ends the parent's worker nor waits for it. What belongs to the
// parent (its loops, lanes and process) is never released in the child, where
// releasing it would act on descriptors that the parent shares.
#include <memory>
#include <vector>

#include "proxy.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/stdlib_private.hpp"

namespace sensor::dorvalt {

namespace {

bool g_hook_installed = false;  // the GIL guards it

// Touched with the GIL only; lives as long as the process.
std::vector<std::weak_ptr<ProxyState>>& proxies() {
  static auto* made = new std::vector<std::weak_ptr<ProxyState>>();
  return *made;
}

// multiprocessing's exit hook terminates and joins the daemon children it
// knows of, and a forked child knows its parent's. The lanes and the records
// pipe have no finaliser and no thread.
void leave_to_parent(PyObject* self) {
  Py_INCREF(self);  // kept for good: see the top of the file
  const py::object tarnik = field(self, "_tarnik");
  if (!tarnik.is_none()) glue::stdlib_private::forget_parents_child(tarnik);
}

// A hook of os.register_at_fork, in the child.
void leave_proxies_to_parent() {
  for (const std::weak_ptr<ProxyState>& entry : proxies()) {
    const std::shared_ptr<ProxyState> state = entry.lock();
    if (!state || state->self == nullptr) continue;
    try {
      leave_to_parent(state->self);
    } catch (py::error_already_set& error) {
      error.discard_as_unraisable("sensor.dorvalt in a forked child");
    }
  }
}

}  // namespace

void ProxyState::forget_in_child() noexcept {
  life.forget_in_child();
  if (run) run->exit.store(true);
  new std::shared_ptr<glue::LoopHub>(std::move(cmd_hub));  // its loop is the parent's
}

void forget_proxies_in_forked_children(const std::shared_ptr<ProxyState>& state) {
  std::vector<std::weak_ptr<ProxyState>>& known = proxies();
  if (!g_hook_installed) {
    g_hook_installed = true;
    py::dict hooks;
    hooks["after_in_child"] = py::cpp_function(&leave_proxies_to_parent);
    glue::call_with_keywords(glue::import_module("os").attr("register_at_fork"), py::tuple(), hooks);
  }
  std::erase_if(known, [](const std::weak_ptr<ProxyState>& entry) { return entry.expired(); });
  known.push_back(state);
  glue::forget_in_forked_child(state);
}

}  // namespace sensor::dorvalt
