// The subscription flags: sensor.zentor's DataSubscription, and the rebuild of
// a context's flags from its feature map and switches.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::velmora {

// Takes the device module's classes at the module's import.
void add_subscription(pybind11::module_& module);

// sensor.zentor.DataSubscription.
pybind11::object data_subscription();

// _buildNotifyDataFlag: recomputes notifyDataFlag in one assignment.
void rebuild_notify_flags(PyObject* self);

}  // namespace sensor::velmora
