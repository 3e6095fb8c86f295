// The module's enums and constants.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::velmora {

void add_enums(pybind11::module_& module);

// The class PPGDataMode, taken when the module was made.
pybind11::handle ppg_data_modes();

}  // namespace sensor::velmora
