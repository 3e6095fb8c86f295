// The class Tarnik: a SpawnProcess whose run() is the worker.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::tarnik {

namespace py = pybind11;

void add_process_class(py::module_& module);

}  // namespace sensor::tarnik
