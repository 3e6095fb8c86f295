// sensor.velmora._C_API (velmora_api.hpp): its publication.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::velmora {

// After the BytesQueue type has been added.
void add_c_api(pybind11::module_& module);

}  // namespace sensor::velmora
