/*
 * Gives Python three functions over the core's USB backend. The first detects dongles on the real
 * bus. The second reads one binding device's class codes into the core's class test. The third
 * turns (vendor id, product id, HCI flag) tuples into spec texts. Python values are checked and
 * narrowed here before they reach the core.
 */
#include "dongle_detection.hpp"

#include "core/ble_backend/dongle_detection.hpp"
#include "core/ble_backend/dongle_specs.hpp"
#include "core/ble_backend/usb_bus.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/sdk_log.hpp"

#include <vector>

namespace sensor::gavrin {

namespace {

namespace backend = core::ble_backend;

// Keeps only the low byte of the getter's integer, so 0x1E0 becomes 0xE0; a value that is not an
// integer raises through host_int64.
std::uint8_t class_code(py::handle owner, const char* getter) {
  return static_cast<std::uint8_t>(glue::host_int64(glue::call_method(owner, getter), getter) & 0xFF);
}

backend::UsbClassTriple triple(py::handle owner, const char* class_getter, const char* subclass_getter,
                               const char* protocol_getter) {
  return {class_code(owner, class_getter), class_code(owner, subclass_getter), class_code(owner, protocol_getter)};
}

// The class codes a USB binding's device object gives, read up to the first HCI setting.
backend::UsbClassCodes class_codes_of(py::handle device) {
  // Interface settings are read only when the device class is the per-interface code; any other
  // device class is judged on its own triple.
  backend::UsbClassCodes codes{triple(device, "getDeviceClass", "getDeviceSubClass", "getDeviceProtocol"), {}};
  if (codes.device.class_code != backend::kUsbClassPerInterface) return codes;
  std::vector<backend::UsbClassTriple> settings;
  // Iterating the device gives configurations, then interfaces, then alternate settings. The walk
  // stops at the first setting equal to the HCI triple, which is kept as the last entry; when none
  // matches, every setting read is kept.
  for (const py::handle configuration : py::iter(device)) {
    for (const py::handle interface : py::iter(configuration)) {
      for (const py::handle setting : py::iter(interface)) {
        settings.push_back(triple(setting, "getClass", "getSubClass", "getProtocol"));
        if (settings.back() == backend::kBluetoothHciClass) {
          codes.interface_settings = std::move(settings);
          return codes;
        }
      }
    }
  }
  codes.interface_settings = std::move(settings);
  return codes;
}

// Only ordinary exceptions become False; errors outside Exception, such as a keyboard interrupt,
// still propagate.
py::object device_is_bluetooth_hci(glue::Arguments<1> arguments) {
  const auto [device] = arguments;
  try {
    return py::bool_(backend::is_bluetooth_hci(class_codes_of(device)));
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    return py::bool_(false);  // unreadable descriptors: not HCI
  }
}

py::object dongle_specs(glue::Arguments<1> arguments) {
  const auto [matches] = arguments;
  std::vector<backend::DongleMatch> found;
  for (const py::handle match : py::iter(matches)) {
    // A list or a 2-tuple is refused with TypeError before any field is read.
    if (!py::isinstance<py::tuple>(match) || py::len(match) != 3) {
      glue::raise_error(PyExc_TypeError, "a match is a (vendor id, product id, HCI flag) tuple");
    }
    const auto id = [](py::handle value, const char* name) {
      const std::int64_t number = glue::host_int64(value, name);
      // Ids outside 0 to 0xFFFF raise ValueError; for example, 65536 gives "vendor_id must be a
      // 16-bit id, not 65536".
      if (number < 0 || number > 0xFFFF) {
        glue::raise_error(PyExc_ValueError, std::string(name) + " must be a 16-bit id, not " + std::to_string(number));
      }
      return static_cast<std::uint16_t>(number);
    };
    const auto fields = py::reinterpret_borrow<py::tuple>(match);
    // The third field counts by Python truth, so 1 or a non-empty value set the HCI flag.
    found.push_back({{id(fields[0], "vendor_id"), id(fields[1], "product_id")}, glue::truth(fields[2])});
  }
  py::list specs;
  for (const std::string& spec : backend::dongle_specs(found)) specs.append(py::str(spec));
  return specs;
}

py::object detect_usb_dongle_specs() {
  // The libusb bus opener and the SDK log sink are handed to the core, which reports its own
  // failures to that sink.
  const std::vector<std::string> specs = backend::detect_dongle_specs(&backend::open_libusb_bus, &sdklog::sink());
  py::list result;
  for (const std::string& spec : specs) result.append(py::str(spec));
  return result;
}

}  // namespace

void add_dongle_detection(py::module_& module) {
  glue::def_function<&detect_usb_dongle_specs>(module, "detect_usb_dongle_specs",
                                               "Transport specs of the USB Bluetooth dongles this process can open, in "
                                               "bus order; empty when there are none or detection failed.");
  glue::def_function<&device_is_bluetooth_hci>(module, "_device_is_bluetooth_hci", {"device"},
                                               "Whether a USB device's class codes say Bluetooth HCI controller.");
  glue::def_function<&dongle_specs>(module, "_dongle_specs", {"matches"},
                                    "The spec texts of (vendor id, product id, HCI flag) matches in bus order.");
}

}  // namespace sensor::gavrin
