// The module's enums and constants.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::velmora {

void add_enums(pybind11::module_& module);

}  // namespace sensor::velmora
