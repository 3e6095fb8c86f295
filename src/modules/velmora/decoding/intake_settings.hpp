// What a burst of decoding reads of the context's fields, read once with the
// GIL before the burst.
#pragma once

#include <pybind11/pybind11.h>

#include "core/decoding/decoder_core.hpp"

namespace sensor::velmora {

core::decoding::BurstSettings burst_settings(PyObject* self, pybind11::handle on_error);

// Both data-log switches: the process's DATA switch and this sensor's.
bool data_log_on(PyObject* self);

}  // namespace sensor::velmora
