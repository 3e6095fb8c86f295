// The subscription flags: the device-protocol module's DataSubscription when
// it is installed, else a stand-in IntFlag with the same members and values,
// and the rebuild of a context's flags from its feature map and switches.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::velmora {

void add_subscription(pybind11::module_& module);

// sensor.zentor.DataSubscription, or the stand-in; taken at the module's import.
pybind11::object data_subscription();

// A member of sensor.zentor as it was at the module's import, or None while the
// module or the member is absent (the caller makes a stand-in with the same fields).
pybind11::object device_module_member(const char* name);

// The DNF_CONCAT_BLE bit as an int.
unsigned long long concat_flag_bit();

// True when notifyDataFlag holds DNF_CONCAT_BLE.
bool concat_flag_holds(PyObject* self);

// _buildNotifyDataFlag: recomputes notifyDataFlag in one assignment.
void rebuild_notify_flags(PyObject* self);

}  // namespace sensor::velmora
