// The request for throughput-optimised preferred connection parameters on a
// connected WinRT client's device.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::fennal {

namespace py = pybind11;

void add_high_throughput(py::module_& module);

// True when the request was made; failures are logged at debug level.
bool set_high_throughput(py::handle backend);

}  // namespace sensor::fennal
