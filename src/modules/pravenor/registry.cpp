// The registry of profiles: the merge of scan answers, the lookups and lists
// of the public API, the routing of device messages and the backend report.
// Routing reads one published snapshot of the registry, never a map that a
// writer is changing.
#include <string>
#include <utility>

#include "controller.hpp"
#include "core/controller/answer_merge.hpp"
#include "core/controller/sensor_mac.hpp"
#include "host.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/guarded_step.hpp"
#include "pyglue/name.hpp"
#include "pyglue/sdk_log.hpp"
#include "pyglue/texts.hpp"

namespace sensor::pravenor {

py::object new_profile(const Session& session, const char* identity, py::handle value) {
  const py::object profile_class = glue::get_attribute(g_profile_module.get(), "Ombrel");
  py::dict keywords;
  keywords[identity] = value;
  keywords["dorvalt"] = session.proxy;
  return glue::call_with_keywords(profile_class, py::tuple(), keywords);
}

py::list merge_answer(Session& session, py::handle message, bool refresh_rssi) {
  const py::object records = glue::item_or_none(message, "devices");
  py::list devices;
  if (!PyList_Check(records.ptr())) {
    if (!records.is_none()) sdklog::warning(kTag, "Skipped a scan answer whose devices are not a list");
    return devices;
  }
  core::controller::AnswerMerge<py::object> merge(session.registry);
  const py::list answer = py::reinterpret_borrow<py::list>(records);
  for (std::size_t i = 0; i < py::len(answer); ++i) {
    const py::object record = answer[i];
    const py::object mac_value = glue::item_or_none(record, "mac");
    if (!PyDict_Check(record.ptr())) {
      merge.bad("not a map");
      continue;
    }
    if (mac_value.is_none()) continue;  // a record without a MAC names no sensor
    const auto mac = glue::exact_text(mac_value);
    if (!mac) {
      merge.bad("its mac is not text");
      continue;
    }
    if (mac->empty()) {
      merge.bad("its mac is empty");
      continue;
    }
    const std::string key(*mac);
    if (const py::object* profile = merge.known(key)) {
      const py::object rssi = glue::item_or_none(record, "rssi");
      try {
        // A profile the application made from its own device record learns the sensor's service from the scan.
        glue::call_method(*profile, "_take_scan_record", record);
        if (refresh_rssi && !rssi.is_none()) {
          glue::call(g_setattr.get(), glue::get_attribute(*profile, "BLEDevice"), "RSSI", rssi);
        }
      } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        merge.bad(key + ": " + error.what());
      }
    } else if (!merge.made(key)) {
      try {
        merge.add_made(key, new_profile(session, "serialized", record));
      } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        merge.bad(key + ": " + error.what());
        continue;
      }
    }
    merge.list(key);
  }
  for (const py::object& profile : merge.finish(session.registry)) {
    devices.append(glue::get_attribute(profile, "BLEDevice"));
  }
  if (const auto report = merge.bad_report()) sdklog::warning(kTag, *report);
  return devices;
}

namespace {

constinit glue::Name g_on_message{"_on_subprocess_message"};

}  // namespace

void route_device_message(const std::shared_ptr<Session>& session, py::handle mac, py::handle message) {
  if (mac.is_none()) {
    // A failed discovery is answered by an error that names no sensor.
    if (glue::exact_text(glue::item_or_none(message, "type")) == "error") on_scan_error(session, message);
    return;
  }
  const auto key = glue::exact_text(mac);
  if (!key) return;
  const auto profile = session->registry.find(*key);
  if (!profile) return;
  // The failure's text is made only for a failure: this runs for every record.
  glue::run_or_handle([&] { glue::call_method(*profile, g_on_message.get(), message); },
                      [&](py::error_already_set&) {
                        sdklog::exception(kTag, "Error handling device message for " + std::string(*key));
                      });
}

namespace {

// What the worker's choice of BLE stack warned of (a host stack asked for that cannot be used, say) is the
// application's to see: the worker's own records reach no stderr. A few lines at most.
void warn_of_backend_choice(py::handle message) {
  constexpr Py_ssize_t kMostWarnings = 8;
  const py::object warnings = glue::item_or_none(message, "warnings");
  if (!PyList_Check(warnings.ptr())) return;
  const auto first = py::reinterpret_steal<py::list>(PyList_GetSlice(warnings.ptr(), 0, kMostWarnings));
  if (!first) throw py::error_already_set();
  for (const py::handle item : first) {
    if (const auto text = glue::exact_text(item)) sdklog::warning(kTag, "BLE backend: " + std::string(*text));
  }
}

}  // namespace

void on_backend_info(Session& session, py::handle message) {
  const auto backend = glue::exact_text(glue::item_or_none(message, "backend"));
  const auto transport = glue::exact_text(glue::item_or_none(message, "transport"));
  const std::string name = backend ? std::string(*backend) : "ziziv";
  session.backend_name = name;
  session.scans.worker_ready(core::controller::OneShotScans::Clock::now());  // sent once a fresh worker runs
  glue::call(g_setattr.get(), g_mossun.get(), "_ble_backend_name", name);
  sdklog::controller(kTag, "BLE backend: " + name + " " + (transport ? std::string(*transport) : std::string()));
  warn_of_backend_choice(message);
}

namespace {

// The record a new profile is made from: one whose MAC has a lower-case digit names the sensor in the upper-case
// form that the worker's scans and commands use, or its commands would reach no sensor.
py::object record_under_key(py::handle device, const std::string& mac) {
  const auto upper = core::controller::upper_case_mac(mac);
  const py::object name = glue::attribute_or_none(device, "Name");
  if (!upper || name.is_none()) return py::reinterpret_borrow<py::object>(device);
  const py::object rssi = glue::attribute_or_none(device, "RSSI");
  return glue::call(g_ble_device.get(), name, *upper, rssi.is_none() ? py::object(py::int_(0)) : rssi);
}

}  // namespace

py::object method_require_sensor(PyObject* self, glue::Arguments<1> arguments) {
  const auto [device] = arguments;
  const py::object address = device.is_none() ? py::object(py::none()) : glue::attribute_or_none(device, "Address");
  // None, or a MAC text, say, in place of the scanned device.
  if (address.is_none()) glue::raise_incorrect_type("device", "BLEDevice", device);
  const std::string mac = glue::exact_str(address, "device.Address").cast<std::string>();
  if (!core::controller::is_sensor_mac(mac)) glue::raise_impossible("device.Address", "a sensor's MAC", address);
  sdklog::controller(kTag, "requireSensor called: " + mac);
  const std::shared_ptr<Session> session = session_of(self);
  if (auto profile = session->registry.find(mac)) return *profile;
  const auto registered =
      session->registry.add_if_missing(mac, new_profile(*session, "device", record_under_key(device, mac)));
  if (!registered) glue::raise_error(PyExc_RuntimeError, "too many sensors: the registry is full");
  return *registered;
}

py::object method_get_sensor(PyObject* self, glue::Arguments<1> arguments) {
  const auto [mac_argument] = arguments;
  const std::string mac = glue::exact_str(mac_argument, "deviceMac").cast<std::string>();
  sdklog::controller(kTag, "getSensor called: " + mac);
  const auto profile = session_of(self)->registry.find(mac);
  return profile ? *profile : py::object(py::none());
}

py::object method_connected_sensors(PyObject* self) {
  sdklog::controller(kTag, "getConnectedSensors called");
  py::list profiles;
  for (const py::object& profile : connected_profiles(*session_of(self))) profiles.append(profile);
  return profiles;
}

py::object method_connected_devices(PyObject* self) {
  sdklog::controller(kTag, "getConnectedDevices called");
  py::list devices;
  for (const py::object& profile : connected_profiles(*session_of(self))) {
    devices.append(glue::get_attribute(profile, "BLEDevice"));
  }
  return devices;
}

py::object method_backend_name(PyObject* self) { return py::str(session_of(self)->backend_name); }

py::object method_device_message(PyObject* self, glue::Arguments<2> arguments) {
  const auto [mac, message] = arguments;
  route_device_message(session_of(self), mac, message);
  return py::none();
}

py::object method_backend_info(PyObject* self, glue::Arguments<1> arguments) {
  const auto [message] = arguments;
  on_backend_info(*session_of(self), message);
  return py::none();
}

}  // namespace sensor::pravenor
