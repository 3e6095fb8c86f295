// The intake of the worker's messages for one sensor, on "Dorvalt result":
// state, battery level, records, errors and the chip type. Application
// callbacks other than the state callback run on the profile's own threads,
// so that they never hold up the worker's other messages.
#include <array>
#include <string_view>

#include "host.hpp"
#include "profile.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/sdk_log.hpp"
#include "pyglue/texts.hpp"

namespace sensor::ombrel {

namespace {

// "Invalid" has no text: no message sets it.
constexpr std::array<std::pair<std::string_view, ConnectionState>, 5> kStateNames{{
    {"Disconnected", ConnectionState::Disconnected},
    {"Connecting", ConnectionState::Connecting},
    {"Connected", ConnectionState::Connected},
    {"Ready", ConnectionState::Ready},
    {"Disconnecting", ConnectionState::Disconnecting},
}};

std::optional<ConnectionState> state_named(py::handle text) {
  const std::optional<std::string_view> name = glue::exact_text(text);
  if (!name) return std::nullopt;
  for (const auto& [known, state] : kStateNames) {
    if (known == *name) return state;
  }
  return std::nullopt;
}

py::object message_item(py::handle message, const char* key, py::handle fallback) {
  PyObject* value = PyDict_GetItemString(message.ptr(), key);  // borrowed; a str key runs no Python code
  return py::reinterpret_borrow<py::object>(value == nullptr ? fallback.ptr() : value);
}

void report_state(PyObject* self, ConnectionState state) {
  const py::object callback = field(self, "_on_state_changed");
  if (callback.is_none()) return;
  const py::object member = state_member(state);
  if (sdklog::debug_enabled()) {
    sdklog::debug(kTag, "onStateChanged triggered: " + mac_text(self) + " state=" + glue::str_text(member));
  }
  try {
    glue::call(callback, self, member);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    const std::string text = glue::error_text(error);
    sdklog::error(kTag, "Error occurred while processing state change: " + text);
    const std::string name = glue::str_text(glue::get_attribute(field(self, "_device"), "Name"));
    glue::raise_error(PyExc_RuntimeError, "Set device state " + name + " fail: " + text);
  }
}

void on_power(PyObject* self, py::handle message) {
  const std::int64_t level = glue::host_int64(message_item(message, "power", py::int_(-1)), "power");
  const std::int64_t kept = switches_of(self).apply_power(level);
  if (sdklog::debug_enabled()) {
    sdklog::debug(kTag, "onPowerChanged triggered: " + mac_text(self) + " power=" + std::to_string(kept));
  }
  state_of(self).callbacks->submit(field(self, "_on_power_changed"), self, py::int_(kept), "", std::nullopt);
}

// A record of a live stream carries the tag that its start sent, the epoch it
// armed: one of another stream (a stopped one's last records) is not this
// stream's, and counts for none. A replay's records carry no tag.
void on_record(PyObject* self, py::handle message) {
  Switches& switches = switches_of(self);
  if (!switches.streaming()) return;
  const std::uint64_t epoch = switches.epoch();
  const py::object tag = message_item(message, "stream", Py_None);
  std::shared_ptr<core::DeliveryCount> settles;
  if (!tag.is_none()) {
    if (!is_stream(tag, epoch)) return;
    settles = state_of(self).stream_records;
  }
  const py::object record = message_item(message, "data", Py_None);
  if (record.is_none()) {
    // A malformed message carries no record: the application never sees None as one.
    sdklog::error(kTag, "Dropped a record message without data: " + mac_text(self));
    if (settles) settles->note();
    return;
  }
  state_of(self).records->submit(field(self, "_on_data_callback"), self, record,
                                 "Error occurred while processing sensor data", epoch, std::move(settles));
}

void on_error(PyObject* self, py::handle message) {
  const py::object text = message_item(message, "message", py::str(""));
  if (sdklog::debug_enabled()) {
    sdklog::debug(kTag, "onErrorCallback triggered: " + mac_text(self) + " message=" + glue::str_text(text));
  }
  state_of(self).callbacks->submit(field(self, "_on_error_callback"), self, text,
                                   "Error occurred while processing error message", std::nullopt);
}

void on_chip_type(PyObject* self, py::handle message) {
  const py::object chip_types = glue::get_attribute(g_brisel.get(), "BLEChipType");
  const py::object value = message_item(message, "chip_type", Py_None);
  const py::object chip = value.is_none() ? glue::get_attribute(chip_types, "Unknown") : glue::call(chip_types, value);
  set_field(self, "_chip_type", chip);
}

}  // namespace

bool is_stream(py::handle tag, std::uint64_t epoch) { return glue::count_or_none(tag) == epoch; }

py::object state_member(ConnectionState state) {
  return glue::call(glue::get_attribute(g_brisel.get(), "DeviceStateEx"), static_cast<int>(state));
}

void set_state(PyObject* self, ConnectionState next) {
  if (!switches_of(self).change_state(next)) return;
  // The link is gone, and the stream's records with it: a stop waits for them no longer.
  if (next == ConnectionState::Disconnected) state_of(self).stream_records->end();
  report_state(self, next);
}

void settle_connecting(PyObject* self, ConnectionState next) {
  if (switches_of(self).settle_connecting(next)) report_state(self, next);
}

void on_message(PyObject* self, py::handle message) {
  if (!PyDict_Check(message.ptr())) glue::raise_incorrect_type("msg", "dict", message);
  const std::optional<std::string_view> kind = glue::exact_text(message_item(message, "type", Py_None));
  if (!kind) return;
  if (*kind == "state_changed") {
    if (const auto state = state_named(message_item(message, "state", Py_None))) set_state(self, *state);
  } else if (*kind == "power_changed") {
    on_power(self, message);
  } else if (*kind == "drovik") {
    on_record(self, message);
  } else if (*kind == "error") {
    on_error(self, message);
  } else if (*kind == "chip_type") {
    on_chip_type(self, message);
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

}  // namespace sensor::ombrel
