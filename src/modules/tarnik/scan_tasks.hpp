// The discoveries of scan commands as tasks of the shared loop, which a
// "stop_scan" ends at once when their caller has gone: the one-shot scan that
// its "scan_id" names, or without one every periodic scan. The dispatcher hands
// both to the shared loop in command order, and there each task is kept in the
// worker's scan book (core/worker/scan_book.hpp) until it ends.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

namespace sensor::tarnik {

namespace py = pybind11;

// A command's "scan_id", read once.
struct ScanId {
  py::object value = py::none();       // what the scan's messages repeat: the int given, or None
  std::optional<std::int64_t> number;  // what the scan book knows it by: that int, when it fits in 64 bits
  bool given = false;                  // an id that is not None was given, an int or not
};
// The "scan_id" of a command map. The GIL is held.
ScanId read_scan_id(const py::object& command);

// Starts the discovery of a scan command as a task of the shared loop `loop`. On the main loop; the GIL is held.
void start_scan_task(py::handle worker, const py::object& loop, bool once, std::int64_t period_ms, const ScanId& id);
// Ends the discoveries that a "stop_scan" of `id` names. On the main loop; the GIL is held.
void stop_scan_tasks(py::handle worker, const ScanId& id);

}  // namespace sensor::tarnik
