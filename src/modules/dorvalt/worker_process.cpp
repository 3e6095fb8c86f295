// The worker's process as the proxy's stop waits for its end. An ended worker
// is reaped here and its exit code recorded in its process object in the same
// step, with no Python code between them: Python raises Ctrl-C's
// KeyboardInterrupt between two steps of its own code, and one that came
// between multiprocessing's own reap (in is_alive or join) and its record of
// it left the process object taking the worker, gone for good, for alive: its
// forced end and its kill did nothing, each join waited out its bound, and its
// close failed.
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>

#include "host.hpp"
#include "proxy.hpp"
#include "pyglue/exit_safe.hpp"

namespace sensor::dorvalt {

namespace {

// As the process object records it: the exit status, or minus the signal that ended the process.
int exit_code(int status) { return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status); }

}  // namespace

bool worker_ended(const py::object& tarnik) {
  const py::object popen = glue::get_attribute(tarnik, "_popen");
  if (popen.is_none()) return true;  // never started
  if (!glue::get_attribute(popen, "returncode").is_none()) return true;
  const auto pid = glue::get_attribute(popen, "pid").cast<pid_t>();
  int status = 0;
  const pid_t reaped = waitpid(pid, &status, WNOHANG);
  if (reaped == pid) {
    glue::call(g_setattr.get(), popen, "returncode", exit_code(status));
    return true;
  }
  // None to reap: another thread reaped it first (the intake reaps a worker that died), and records its end.
  return reaped < 0 && errno == ECHILD;
}

void join_worker(const py::object& tarnik, double seconds, glue::HurryCuts cuts) {
  if (worker_ended(tarnik)) return;
  const int sentinel = glue::get_attribute(tarnik, "sentinel").cast<int>();  // readable once the worker has ended
  glue::wait_within(seconds, cuts, [&](std::chrono::nanoseconds slice) {
    glue::without_gil([&] {
      pollfd ended{sentinel, POLLIN, 0};
      poll(&ended, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    });
    return worker_ended(tarnik);
  });
}

}  // namespace sensor::dorvalt
