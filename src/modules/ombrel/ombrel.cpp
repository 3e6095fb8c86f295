// sensor.ombrel: the profile Ombrel, the application's handle on one sensor.
#include <pybind11/pybind11.h>

#include "profile.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/runtime.hpp"

namespace py = pybind11;

// The glue runtime is set up before any other call in this function goes through it.
PYBIND11_MODULE(ombrel, module) {
  sensor::glue::initialize();
  module.doc() = "The device profile: a sensor's state, commands and callbacks.";
  module.attr("_TAG") = sensor::ombrel::kTag;
  module.attr("SERVICE_GUID") = "0000ffd0-0000-1000-8000-00805f9b34fb";
  module.attr("RFSTAR_SERVICE_GUID") = "00001812-0000-1000-8000-00805f9b34fb";
  // Each of the four names is looked up in sensor.brisel and set on this module, so callers find
  // them here too. If any name is missing, the lookup raises and the import fails.
  const py::module_ brisel = sensor::glue::import_module("sensor.brisel");
  py::dict names;
  for (const char* name : {"DeviceStateEx", "BLEDevice", "BLEChipType", "DeviceInfo"}) {
    module.attr(name) = sensor::glue::get_attribute(brisel, name);
  }
  const py::object states = module.attr("DeviceStateEx");
  // _STATE_NAME_MAP maps each of these five names to its DeviceStateEx member.
  for (const char* name : {"Disconnected", "Connecting", "Connected", "Ready", "Disconnecting"}) {
    names[name] = sensor::glue::get_attribute(states, name);
  }
  module.attr("_STATE_NAME_MAP") = names;
  // The profile type is added last, after every module attribute is already in place.
  sensor::ombrel::add_profile_type(module);
}
