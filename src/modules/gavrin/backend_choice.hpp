// resolve_bumble_backend: the platform stack, or host mode on USB dongles with the
// host stack's corrections installed.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::gavrin {

namespace py = pybind11;

void add_backend_choice(py::module_& module);

}  // namespace sensor::gavrin
