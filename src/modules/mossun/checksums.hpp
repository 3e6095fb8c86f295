// calc_crc8 and crc16_cal: the frame checksums as the host calls them.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::mossun {

void add_checksums(pybind11::module_& module);

}  // namespace sensor::mossun
