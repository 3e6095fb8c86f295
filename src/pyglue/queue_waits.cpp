#include "pyglue/queue_waits.hpp"

#include <cmath>

#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"

namespace sensor::glue {

namespace {

struct QueueErrors {
  PyObject* empty;
  PyObject* full;
};

const QueueErrors& queue_errors() {
  static const QueueErrors errors = [] {
    py::object queue = import_module("queue");
    return QueueErrors{py::object(queue.attr("Empty")).release().ptr(), py::object(queue.attr("Full")).release().ptr()};
  }();  // the classes live as long as the process
  return errors;
}

}  // namespace

py::handle queue_empty_error() { return queue_errors().empty; }
py::handle queue_full_error() { return queue_errors().full; }

std::optional<std::chrono::nanoseconds> queue_wait_limit(py::handle block, py::handle timeout) {
  if (block && !truth(block)) return std::chrono::nanoseconds(0);
  if (!timeout || timeout.is_none()) return std::nullopt;
  const double seconds = host_float(timeout, "timeout");
  if (seconds < 0 || std::isnan(seconds)) throw py::value_error("'timeout' must be a non-negative number");
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::min(seconds, 1e9)));
}

void raise_queue_error(const char* name) {
  PyErr_SetNone(py::module_::import("queue").attr(name).ptr());
  throw py::error_already_set();
}

}  // namespace sensor::glue
