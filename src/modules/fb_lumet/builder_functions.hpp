#pragma once

#include <pybind11/pybind11.h>

namespace sensor::fb {

// The twenty long/short pairs of builder functions of the table Lumet.
void add_builder_functions(pybind11::module_& module);

}  // namespace sensor::fb
