// Blocking waits that a signal handler (Ctrl-C's KeyboardInterrupt) can end:
// the wait is cut into slices without the GIL, and between slices the GIL is
// held and pending signal handlers run on the main thread. Every blocking
// call's wait goes through here, so that none holds Ctrl-C back.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "pyglue/api.hpp"

namespace sensor::glue {

namespace py = pybind11;

// Blocking waits from Python wake this often to let signals (Ctrl-C) through.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{100};

// Between two slices: the calling thread's slow-wait notice, when one is due (shutdown_waits.hpp).
SENSOR_GLUE_API void tick_slow_wait();

// Runs attempt(slice) until it succeeds or `limit` has passed (none: no limit); attempt waits up to `slice`
// without the GIL. Between slices the GIL is held and pending signal handlers run (their error propagates).
template <typename Attempt>
bool retry_in_slices(std::optional<std::chrono::nanoseconds> limit, Attempt&& attempt) {
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::nanoseconds(0));
  for (;;) {
    auto slice = std::chrono::nanoseconds(kSignalCheckInterval);
    if (limit)
      slice = std::min(slice, std::max(std::chrono::nanoseconds(0), deadline - std::chrono::steady_clock::now()));
    if (attempt(slice)) return true;
    if (limit && std::chrono::steady_clock::now() >= deadline) return false;
    tick_slow_wait();
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

}  // namespace sensor::glue
