// The worker's handlers that the next parts of the worker fill in: the device
// commands other than disconnect. Until then each slot answers as the worker
// does for a sensor that is not connected.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace sensor::tarnik {

namespace py = pybind11;

void add_handler_slots(std::vector<std::pair<const char*, py::object>>& methods, py::module_& module);

}  // namespace sensor::tarnik
