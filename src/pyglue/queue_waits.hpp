// The blocking calls of the package's queue types, with queue.Queue's rules:
// block and timeout as it reads them, queue.Full and queue.Empty as it raises
// them, and waits cut into slices between which signal handlers run.
#pragma once

#include "pyglue/api.hpp"
#include "pyglue/interruptible_wait.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace sensor::glue {

namespace py = pybind11;

// None: wait without a limit; zero: do not wait. A negative timeout is refused
// in queue.Queue's words.
SENSOR_GLUE_API std::optional<std::chrono::nanoseconds> queue_wait_limit(py::handle block, py::handle timeout);

// The classes queue.Empty and queue.Full, looked up once for the process.
SENSOR_GLUE_API py::handle queue_empty_error();
SENSOR_GLUE_API py::handle queue_full_error();

// Raises queue.<name> ("Full", "Empty").
[[noreturn]] SENSOR_GLUE_API void raise_queue_error(const char* name);

// put(item, block, timeout): put_within(slice) until it succeeds; queue.Full
// when no room came within the limit.
template <typename PutWithin>
void put_or_full(py::handle block, py::handle timeout, PutWithin&& put_within) {
  if (!retry_in_slices(queue_wait_limit(block, timeout), put_within)) raise_queue_error("Full");
}

// get(block, timeout): take_within(slice) until it gives an item (anything that
// tests true); queue.Empty when none came within the limit.
template <typename TakeWithin>
auto get_or_empty(py::handle block, py::handle timeout, TakeWithin&& take_within) {
  decltype(take_within(std::chrono::nanoseconds(0))) item{};
  retry_in_slices(queue_wait_limit(block, timeout), [&](std::chrono::nanoseconds slice) {
    item = take_within(slice);
    return static_cast<bool>(item);
  });
  if (!item) raise_queue_error("Empty");
  return item;
}

}  // namespace sensor::glue
