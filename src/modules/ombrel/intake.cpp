// The intake of the worker's messages for one sensor, on "Dorvalt result":
// state, battery level, records, errors and the chip type. Application
// callbacks other than the state callback run on the profile's own threads,
// so that they never hold up the worker's other messages.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/profile/messages.hpp"
#include "host.hpp"
#include "profile.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/held_wakes.hpp"
#include "pyglue/name.hpp"
#include "pyglue/sdk_log.hpp"
#include "pyglue/texts.hpp"

namespace sensor::ombrel {

namespace {

namespace profile = core::profile;

constinit glue::Name g_message_type{"type"};
constinit glue::Name g_message_stream{"stream"};
constinit glue::Name g_message_data{"data"};
constinit glue::Name g_message_state{"state"};
constinit glue::Name g_message_text{"message"};
constinit glue::Name g_message_chip_type{"chip_type"};
constinit glue::Name g_data_callback_field{profile::slot_of(profile::Callback::Data).field};

// By names made once: every record is asked for its keys. Borrowed; an interned str key runs no Python code.
py::object message_item(py::handle message, glue::Name& key, py::handle fallback) {
  PyObject* value = PyDict_GetItem(message.ptr(), key.get().ptr());
  return py::reinterpret_borrow<py::object>(value == nullptr ? fallback.ptr() : value);
}

void report_state(PyObject* self, ConnectionState state) {
  const py::object callback = field(self, profile::slot_of(profile::Callback::State).field);
  if (callback.is_none()) return;
  const py::object member = state_member(state);
  if (sdklog::debug_enabled()) sdklog::debug(kTag, profile::state_report_line(mac_text(self), glue::str_text(member)));
  // The callback runs on the intake's thread and may wait for a record's callback: those queued go first.
  glue::WakesHeld::wake_now();
  try {
    glue::call(callback, self, member);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    const std::string text = glue::error_text(error);
    sdklog::error(kTag, profile::state_callback_failure_line(text));
    const std::string name = glue::str_text(glue::get_attribute(field(self, "_device"), "Name"));
    glue::raise_error(PyExc_RuntimeError, profile::state_callback_failure_error(name, text));
  }
}

void on_power(PyObject* self, py::handle message) {
  PyObject* given = PyDict_GetItemString(message.ptr(), "power");  // borrowed; a str key runs no Python code
  const std::optional<std::int64_t> level = reported_level(given);
  if (!level) {
    warn_dropped(self, "power_changed", "its power is " + shown(given) + ", not a battery level (0 to 100)");
    return;
  }
  const std::int64_t kept = switches_of(self).apply_power(*level);
  if (sdklog::debug_enabled()) sdklog::debug(kTag, profile::power_report_line(mac_text(self), kept));
  state_of(self).callbacks->submit(field(self, profile::slot_of(profile::Callback::Power).field), self, py::int_(kept),
                                   "");
}

void on_record(PyObject* self, py::handle message) {
  const profile::RecordRoute route =
      profile::route_record(sensor_of(self), stream_tag(message_item(message, g_message_stream, Py_None)));
  if (!route.deliver) {
    if (route.dropped) sensor_of(self).count_dropped_records();
    return;
  }
  std::shared_ptr<core::DeliveryCount> settles;
  if (route.counts_for_stream) settles = sensor_of(self).stream_records().current();
  const py::object record = message_item(message, g_message_data, Py_None);
  if (!PyObject_TypeCheck(record.ptr(), reinterpret_cast<PyTypeObject*>(g_lumet.get().ptr()))) {
    warn_dropped(self, "drovik", "its data is not a Lumet record (got " + glue::type_name(record) + ")");
    sensor_of(self).count_dropped_records();
    if (settles) settles->drop();
    return;
  }
  // A replay's record waits for a slow callback: the wait holds the replay back, which a radio cannot be. Its
  // call waits for it only until it is queued: a callback may hold every record until that call has returned.
  const std::shared_ptr<core::DeliveryCount> queued = route.replayed ? std::exchange(settles, nullptr) : nullptr;
  state_of(self).records->submit(field(self, g_data_callback_field), self, record, profile::kDataCallbackFailure,
                                 profile::JobTicket(route.epoch, std::move(settles)),
                                 route.replayed ? CallbackPool::WhenFull::Wait : CallbackPool::WhenFull::Drop);
  if (queued) queued->note();
}

}  // namespace

void report_error(PyObject* self, py::handle text) {
  if (sdklog::debug_enabled()) sdklog::debug(kTag, profile::error_report_line(mac_text(self), glue::str_text(text)));
  state_of(self).callbacks->submit(field(self, profile::slot_of(profile::Callback::Error).field), self, text,
                                   profile::kErrorCallbackFailure);
}

namespace {

void on_error(PyObject* self, py::handle message) {
  const py::object text = message_item(message, g_message_text, py::str(""));
  if (!PyUnicode_CheckExact(text.ptr())) {
    warn_dropped(self, "error", "its message is " + shown(text) + ", not text");
    return;
  }
  report_error(self, text);
}

void on_chip_type(PyObject* self, py::handle message) {
  const py::object chip_types = glue::get_attribute(g_brisel.get(), "BLEChipType");
  const py::object value = message_item(message, g_message_chip_type, Py_None);
  const py::object chip = value.is_none() ? glue::get_attribute(chip_types, "Unknown") : glue::call(chip_types, value);
  set_field(self, "_chip_type", chip);
}

}  // namespace

void warn_dropped(PyObject* self, std::string_view type, const std::string& why) {
  sdklog::warning(kTag, profile::dropped_message_line(type, mac_text(self), why));
}

// What a message carries in place of the value it should: its repr, cut short for the warning.
std::string shown(py::handle value) {
  constexpr std::size_t kShown = 80;
  std::string text = glue::repr_text(value);
  if (text.size() > kShown) text = text.substr(0, kShown) + "...";
  return text;
}

// A level the sensor reported, or the unknown level of a message without one.
std::optional<std::int64_t> reported_level(py::handle value) {
  if (value.ptr() == nullptr) return profile::kUnknownBattery;
  if (!PyLong_CheckExact(value.ptr())) return std::nullopt;
  int overflow = 0;
  const long long level = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);  // an exact int: no Python code
  if (overflow != 0 || !profile::is_battery_level(level)) return std::nullopt;
  return level;
}

profile::StreamTag stream_tag(py::handle tag) { return {!tag.is_none(), glue::count_or_none(tag)}; }

py::object state_member(ConnectionState state) {
  return glue::call(glue::get_attribute(g_brisel.get(), "DeviceStateEx"), static_cast<int>(state));
}

void set_state(PyObject* self, ConnectionState next) {
  if (sensor_of(self).set_state(next)) report_state(self, next);
}

void settle_connecting(PyObject* self, bool connected) {
  if (const auto entered = sensor_of(self).settle_connect(connected)) report_state(self, *entered);
}

void on_message(PyObject* self, py::handle message) {
  if (!PyDict_Check(message.ptr())) glue::raise_incorrect_type("msg", "dict", message);
  const std::optional<std::string_view> type = glue::exact_text(message_item(message, g_message_type, Py_None));
  if (!type) return;
  switch (profile::message_kind(*type)) {
    case profile::MessageKind::StateChanged: {
      const py::object given = message_item(message, g_message_state, Py_None);
      const auto name = glue::exact_text(given);
      if (const auto state = name ? profile::state_named(*name) : std::nullopt) {
        set_state(self, *state);
      } else {
        warn_dropped(self, *type, "its state is " + shown(given) + ", not one a sensor reports");
      }
      break;
    }
    case profile::MessageKind::PowerChanged: on_power(self, message); break;
    case profile::MessageKind::Record: on_record(self, message); break;
    case profile::MessageKind::Error: on_error(self, message); break;
    case profile::MessageKind::ChipType: on_chip_type(self, message); break;
    case profile::MessageKind::Other: break;
  }
}

py::object method_on_subprocess_message(PyObject* self, glue::Arguments<1> arguments) {
  const auto [message] = arguments;
  on_message(self, message);
  return py::none();
}

py::object method_set_device_state(PyObject* self, glue::Arguments<1> arguments) {
  const auto [state] = arguments;
  const py::object member = glue::call(glue::get_attribute(g_brisel.get(), "DeviceStateEx"), state);
  set_state(self, static_cast<ConnectionState>(glue::host_int64(glue::get_attribute(member, "value"), "state")));
  return py::none();
}

void add_intake_methods(std::vector<PyMethodDef>& table) {
  table.push_back(glue::declare_method<&method_on_subprocess_message>("_on_subprocess_message", {"msg"},
                                                                      "Takes one worker message for this sensor."));
  table.push_back(glue::declare_method<&method_set_device_state>(
      "_set_device_state", {"state"}, "Stores the state and reports a change to onStateChanged."));
}

}  // namespace sensor::ombrel
