// Tarnik.run.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace sensor::tarnik {

namespace py = pybind11;

// Adds Tarnik.run, the child process's whole life, which ends that process, to `methods`.
void add_run_method(std::vector<std::pair<const char*, py::object>>& methods, py::module_& module);

}  // namespace sensor::tarnik
