// apply(): replaces the WinRT client's connect once, on Windows only.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::fennal {

namespace py = pybind11;

void add_connect_patch(py::module_& module);

}  // namespace sensor::fennal
