// sensor.zentor._C_API (zentor_api.hpp): its publication and the byte queue
// registered through it.
#pragma once

#include <pybind11/pybind11.h>

#include "modules/zentor/zentor_api.hpp"

namespace sensor::zentor {

// After the enums and records have been added.
void add_c_api(pybind11::module_& module);

// The registered way to byte queues, or null while none is. The GIL is held.
DataPathQueueChooser registered_data_path_queue();

}  // namespace sensor::zentor
