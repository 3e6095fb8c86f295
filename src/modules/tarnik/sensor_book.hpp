// The worker object's SensorBook (core/worker/sensor_book.hpp), made at its
// first use and kept with the object.
#pragma once

#include <pybind11/pybind11.h>

#include "core/worker/sensor_book.hpp"

namespace sensor::tarnik {

namespace py = pybind11;

using core::worker::SensorBook;

// The worker's book. The GIL is held.
SensorBook& sensor_book(py::handle worker);

}  // namespace sensor::tarnik
