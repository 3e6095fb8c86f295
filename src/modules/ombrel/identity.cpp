// A profile's identity from the four kinds of description that callers hold:
// a scan record, a MAC alone, a device record (or anything of its shape), or
// a device object of the BLE library with its advertisement.
#include <string_view>
#include <vector>

#include "host.hpp"
#include "profile.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/texts.hpp"

namespace sensor::ombrel {

namespace {

py::object item(py::handle map, const char* key) { return glue::call_method(map, "__getitem__", key); }

// Text values are hexadecimal digit pairs; anything else is kept as it is.
py::dict decoded_service_data(py::handle service_data) {
  py::dict decoded;
  const py::object items = glue::call_method(service_data, "items");
  for (const py::handle pair : glue::call(reinterpret_cast<PyObject*>(&PyList_Type), items)) {
    const py::object key = glue::call_method(pair, "__getitem__", 0);
    py::object value = glue::call_method(pair, "__getitem__", 1);
    if (PyUnicode_Check(value.ptr())) {
      value = glue::call_method(reinterpret_cast<PyObject*>(&PyBytes_Type), "fromhex", value);
    }
    decoded[key] = value;
  }
  return decoded;
}

struct Identity {
  py::object address, name, mac, rssi;
  py::object service_data = py::dict();
};

Identity from_scan_record(py::handle record) {
  Identity identity{item(record, "address"), item(record, "name"), item(record, "mac"), item(record, "rssi")};
  identity.service_data = decoded_service_data(item(record, "service_data"));
  return identity;
}

py::object or_value(py::object value, py::handle fallback) {
  return value.is_none() ? py::reinterpret_borrow<py::object>(fallback) : value;
}

Identity from_device(py::handle device, py::handle adv, py::handle mac) {
  const py::object given_mac = mac ? py::reinterpret_borrow<py::object>(mac) : py::object(py::none());
  Identity identity;
  if (device.is_none()) {
    identity = {given_mac, py::str(""), given_mac, py::int_(0)};
  } else if (const py::object name = glue::attribute_or_none(device, "Name"); !name.is_none()) {
    identity.name = name;
    identity.mac = or_value(glue::attribute_or_none(device, "Address"), given_mac);
    identity.rssi = or_value(glue::attribute_or_none(device, "RSSI"), py::int_(0));
    identity.address = or_value(glue::attribute_or_none(device, "address"), identity.mac);
  } else {
    identity.name = glue::get_attribute(device, "name");
    identity.mac = given_mac;
    identity.rssi = (adv && !adv.is_none()) ? glue::get_attribute(adv, "rssi") : py::int_(0);
    identity.address = or_value(glue::attribute_or_none(device, "address"), identity.mac);
  }
  if (adv && !adv.is_none()) {
    const py::object service_data = glue::attribute_or_none(adv, "service_data");
    if (!service_data.is_none()) identity.service_data = service_data;
  }
  return identity;
}

}  // namespace

void fill_identity(PyObject* self, py::handle device, py::handle adv, py::handle mac, py::handle serialized) {
  const Identity identity = (serialized && !serialized.is_none())
                                ? from_scan_record(serialized)
                                : from_device(device ? device : py::handle(Py_None), adv, mac);
  const py::object record =
      glue::call(glue::get_attribute(g_brisel.get(), "BLEDevice"), identity.name, identity.mac, identity.rssi);
  // The MAC is how commands and messages name the sensor: without one the profile could reach nothing.
  if (glue::exact_text(identity.mac) == std::string_view()) {
    glue::raise_impossible("mac", "a sensor's MAC", identity.mac);
  }
  set_field(self, "_device_address", identity.address);
  set_field(self, "_device_name", identity.name);
  set_field(self, "_device_mac", identity.mac);
  set_field(self, "_device_rssi", identity.rssi);
  set_field(self, "_service_data", identity.service_data);
  set_field(self, "_device", record);
}

namespace {

// A profile made from a device record has no service data, which a connect needs to name the sensor's service: a
// scan that finds its sensor gives it, with the address the platform reaches the sensor by. A profile that has
// service data keeps what it was made with.
py::object method_take_scan_record(PyObject* self, glue::Arguments<1> arguments) {
  const auto [record] = arguments;
  if (glue::truth(field(self, "_service_data"))) return py::none();
  const Identity scanned = from_scan_record(record);
  set_field(self, "_device_address", scanned.address);
  set_field(self, "_service_data", scanned.service_data);
  return py::none();
}

}  // namespace

void add_identity_methods(std::vector<PyMethodDef>& table) {
  table.push_back(glue::declare_method<&method_take_scan_record>(
      "_take_scan_record", {"record"},
      "Takes a scan record's service data and address when the profile has no service data."));
}

}  // namespace sensor::ombrel
