#include "pyglue/stdlib_private.hpp"

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>

#include "pyglue/exit_safe.hpp"
#include "pyglue/imported.hpp"

namespace sensor::glue::stdlib_private {

namespace {

constinit Imported g_running_loop_or_none{"asyncio", "_get_running_loop"};
constinit Imported g_threading{"threading"};
constinit Imported g_children{"multiprocessing.process", "_children"};
constinit Imported g_setattr{"builtins", "setattr"};

// As the process object records it: the exit status, or minus the signal that ended the process.
int exit_code(int status) { return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status); }

}  // namespace

py::handle running_loop_or_none_function() { return g_running_loop_or_none.get(); }

py::object running_loop_or_none() { return call(g_running_loop_or_none.get()); }

bool run_before_thread_joins(py::handle hook) {
  const py::handle threading = g_threading.get();
  if (!py::hasattr(threading, "_register_atexit")) return false;
  call_method(threading, "_register_atexit", hook);
  return true;
}

void free_lock_in_child(py::handle lock) { call_method(lock, "_at_fork_reinit"); }

bool process_ended(const py::object& process) {
  const py::object popen = get_attribute(process, "_popen");
  if (popen.is_none()) return true;  // never started
  if (!get_attribute(popen, "returncode").is_none()) return true;
  const auto pid = get_attribute(popen, "pid").cast<pid_t>();
  int status = 0;
  const pid_t reaped = waitpid(pid, &status, WNOHANG);
  if (reaped == pid) {
    call(g_setattr.get(), popen, "returncode", exit_code(status));
    return true;
  }
  // None to reap: another thread reaped it first (the proxy's intake reaps a worker that died), and records its end.
  return reaped < 0 && errno == ECHILD;
}

void forget_parents_child(py::handle process) { call_method(g_children.get(), "discard", process); }

}  // namespace sensor::glue::stdlib_private
