// The worker object's books, each made at its first use and kept with the
// object: its SensorBook (core/worker/sensor_book.hpp) and its ScanTasks, the
// discoveries that run on its shared loop with their tasks
// (core/worker/scan_book.hpp), which only that loop touches.
#pragma once

#include <pybind11/pybind11.h>

#include "core/worker/scan_book.hpp"
#include "core/worker/sensor_book.hpp"

namespace sensor::tarnik {

namespace py = pybind11;

using core::worker::SensorBook;
using ScanTasks = core::worker::ScanBook<py::object>;

// The worker's book. The GIL is held.
SensorBook& sensor_book(py::handle worker);
// The worker's running discoveries. On the shared loop; the GIL is held.
ScanTasks& scan_tasks(py::handle worker);

}  // namespace sensor::tarnik
