#pragma once

#include <pybind11/pybind11.h>

namespace sensor::fb {

// Adds the table view class Lumet to the module.
void add_table_view(pybind11::module_& module);

}  // namespace sensor::fb
