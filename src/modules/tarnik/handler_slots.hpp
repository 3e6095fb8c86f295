// The worker's handler that a later part of the worker fills in: replay. Until
// then it refuses.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace sensor::tarnik {

namespace py = pybind11;

void add_handler_slots(std::vector<std::pair<const char*, py::object>>& methods, py::module_& module);

}  // namespace sensor::tarnik
