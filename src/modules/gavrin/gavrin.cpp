// sensor.gavrin: the choice between bleak's native backend and host mode on USB
// Bluetooth dongles, the dongles' detection and allocation, and the run-time
// corrections of the host stack and the host-mode adapter.
#include "backend_choice.hpp"
#include "bumble_backend.hpp"
#include "core/ble_backend/backend_choice.hpp"
#include "core/ble_backend/dongle_detection.hpp"
#include "core/ble_backend/dongle_specs.hpp"
#include "corrections.hpp"
#include "dongle_detection.hpp"
#include "pyglue/runtime.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;
namespace backend = sensor::core::ble_backend;

namespace {

py::tuple class_tuple(const backend::UsbClassTriple& triple) {
  // Order is class, subclass, protocol, which matches the triples the core compares.
  return py::make_tuple(triple.class_code, triple.subclass, triple.protocol);
}

void add_constants(py::module_& module) {
  module.attr("_TAG") = py::str(backend::kBackendLogTag);
  module.attr("_BACKEND_ENV") = py::str(backend::kBackendEnv);
  module.attr("_TRANSPORT_ENV") = py::str(backend::kTransportEnv);
  // The USB class constants become Python ints, so Python code compares them directly with values
  // read from devices.
  module.attr("_USB_CLASS_WIRELESS_CONTROLLER") = backend::kUsbClassWirelessController;
  module.attr("_USB_SUBCLASS_RF_CONTROLLER") = backend::kUsbSubclassRfController;
  module.attr("_USB_PROTOCOL_BLUETOOTH_PRIMARY") = backend::kUsbProtocolBluetoothPrimary;
  module.attr("_USB_CLASS_DEVICE") = backend::kUsbClassPerInterface;
  module.attr("_USB_BT_HCI_CLASS_TUPLE") = class_tuple(backend::kBluetoothHciClass);
  py::set known;
  // Each known dongle becomes a (vendor, product) tuple; a set drops duplicate pairs and allows
  // lookups by the pair.
  for (const backend::UsbIds& ids : backend::kKnownDongleIds) known.add(py::make_tuple(ids.vendor, ids.product));
  module.attr("_KNOWN_DONGLE_IDS") = known;
}

}  // namespace

PYBIND11_MODULE(gavrin, module) {
  // The glue runtime is initialized before any attribute or function is added to the module.
  sensor::glue::initialize();
  module.doc() = "BLE backend choice, USB dongle detection and allocation, and the host stack's corrections.";
  // Constants go in first, then the functions of each area; an add call that reused a name would
  // overwrite the earlier attribute.
  add_constants(module);
  sensor::gavrin::add_dongle_detection(module);
  sensor::gavrin::add_bumble_backend(module);
  sensor::gavrin::add_corrections(module);
  sensor::gavrin::add_backend_choice(module);
}
