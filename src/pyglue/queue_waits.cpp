/*
 * Turns queue.Queue's block and timeout into a wait limit and raises queue.Full or queue.Empty,
 * whose classes come from Imported handles shared by the process.
 */
#include "pyglue/queue_waits.hpp"

#include <cmath>
#include <string_view>

#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/imported.hpp"

namespace sensor::glue {

namespace {

constinit Imported g_empty{"queue", "Empty"};
constinit Imported g_full{"queue", "Full"};

}  // namespace

py::handle queue_empty_error() { return g_empty.get(); }
py::handle queue_full_error() { return g_full.get(); }

std::optional<std::chrono::nanoseconds> queue_wait_limit(py::handle block, py::handle timeout) {
  // block=False wins over any timeout and gives a zero limit; an absent block counts as true.
  if (block && !truth(block)) return std::chrono::nanoseconds(0);
  if (!timeout || timeout.is_none()) return std::nullopt;
  const double seconds = host_float(timeout, "timeout");
  // NaN fails every comparison, so it is tested on its own.
  if (seconds < 0 || std::isnan(seconds)) throw py::value_error("'timeout' must be a non-negative number");
  // Capped at 1e9 seconds so that the nanosecond count stays in range; timeout=2.5 gives
  // 2,500,000,000 ns.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::min(seconds, 1e9)));
}

void raise_queue_error(const char* name) {
  // Any name but "Full" raises queue.Empty.
  PyErr_SetNone(std::string_view(name) == "Full" ? queue_full_error().ptr() : queue_empty_error().ptr());
  throw py::error_already_set();
}

}  // namespace sensor::glue
