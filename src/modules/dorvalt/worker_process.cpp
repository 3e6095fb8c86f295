// The worker's process as the proxy's stop waits for its end: an ended worker
// is reaped and its end recorded in its process object in one step, which
// Ctrl-C cannot cut in two (glue::stdlib_private::process_ended).
#include <poll.h>

#include <chrono>

#include "proxy.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/stdlib_private.hpp"

namespace sensor::dorvalt {

bool worker_ended(const py::object& tarnik) { return glue::stdlib_private::process_ended(tarnik); }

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
