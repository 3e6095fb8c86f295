// Init, the battery read and the getters of what the profile learned about its
// sensor. Only a Ready sensor is initialised, and only an initialised one read.
#include <array>
#include <cstdint>
#include <string>

#include "core/worker/device_rules.hpp"
#include "host.hpp"
#include "profile.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/sdk_log.hpp"
#include "pyglue/texts.hpp"

namespace sensor::ombrel {

namespace {

// The init reply's DeviceInfo, or None: a value of another type is never handed to the application.
py::object device_info_of(PyObject* profile, py::handle reply) {
  // A missing or None device_info gives None without a warning. The type is looked up on brisel at
  // each call, and PyObject_TypeCheck also accepts subclasses of DeviceInfo.
  py::object info = reply_field(reply, "device_info", Py_None);
  const py::object info_type = glue::get_attribute(g_brisel.get(), "DeviceInfo");
  if (info.is_none() || PyObject_TypeCheck(info.ptr(), reinterpret_cast<PyTypeObject*>(info_type.ptr()))) return info;
  // Any other value is reported, with its type name, and replaced by None.
  warn_dropped(profile, "command_result", "its device_info is not a DeviceInfo (got " + glue::type_name(info) + ")");
  return py::none();
}

// Expects arguments already converted by init_arguments: [0] the sample count, [1] the interval. A
// sensor that cannot be initialised gets False without any command being sent.
glue::Coro init_coro(py::object self, py::tuple arguments) {
  PyObject* profile = self.ptr();
  SensorProfile& sensor = sensor_of(profile);
  if (!sensor.can_init()) co_return py::bool_(false);
  const py::object sample_count = arguments[0];
  const py::object interval = arguments[1];
  // The interval is stored before the command is sent, so it stays even when the init fails. The
  // cast fits because init_arguments bounds the interval to the int64 range.
  sensor.switches().set_power_interval(interval.cast<std::int64_t>());
  py::dict command = command_map(core::profile::Command::Init);
  command["package_sample_count"] = sample_count;
  command["power_refresh_interval"] = interval;
  const py::object reply = co_await send_async(self, command, core::profile::kInitSeconds);
  const py::object success = outcome_of(profile, "init", reply);
  // A failed init leaves the inited switch and the previous _device_info as they were.
  if (glue::truth(success)) {
    sensor.switches().set_inited(true);
    set_field(profile, "_device_info", device_info_of(profile, reply));
  }
  co_return success;
}

// Every failure path answers kUnknownBattery: a sensor that cannot be read, a failed reply, or a
// result that is not a level.
glue::Coro battery_coro(py::object self, py::tuple) {
  const py::int_ unknown(core::profile::kUnknownBattery);
  if (!sensor_of(self.ptr()).can_read_battery()) co_return unknown;
  const py::object reply = co_await send_async(self, command_map(core::profile::Command::GetBattery), kCommandSeconds);
  if (!glue::truth(outcome_of(self.ptr(), "asyncGetBatteryLevel", reply))) co_return unknown;
  // A truthy success implies a non-empty dict reply, since success_of gives False otherwise.
  // "result" may still be absent, which leaves result null.
  PyObject* result = PyDict_GetItemString(reply.ptr(), "result");  // borrowed; a str key runs no Python code
  const std::optional<std::int64_t> level = reported_level(result);
  if (!level) {
    warn_dropped(self.ptr(), "command_result", "its result is " + shown(result) + ", not a battery level (0 to 100)");
    co_return unknown;
  }
  co_return py::int_(*level);
}

// The message shown when powerRefreshInterval is out of range; it is built once, when the program
// starts.
const std::string kIntervalRange =
    "at most " + std::to_string(core::worker::kLongestPowerRefreshMs) + " ms (0 or less: no polling)";

// The count may be any host int. The interval has no lower bound beyond INT64_MIN, so a negative
// value passes and means no polling.
py::tuple init_arguments(const std::array<py::handle, 2>& given) {
  // One after the other: the first wrong argument is the one named.
  py::int_ count = glue::host_int(given[0], "packageSampleCount");
  py::int_ interval(glue::int_within(given[1], "powerRefreshInterval", INT64_MIN, core::worker::kLongestPowerRefreshMs,
                                     kIntervalRange));
  return py::make_tuple(std::move(count), std::move(interval));
}

// The arguments are converted before run_operation, so a bad argument raises at the call. The plan
// receives both numbers as text.
py::object init(PyObject* self, const std::array<py::handle, 2>& given, bool awaitable) {
  const py::tuple arguments = init_arguments(given);
  return run_operation(self, awaitable,
                       core::profile::init_operation(awaitable, mac_text(self), glue::str_text(arguments[0]),
                                                     glue::str_text(arguments[1])),
                       &init_coro, arguments);
}

}  // namespace

// Converts the arguments the same way as init, but returns the bare coroutine without going
// through run_operation.
py::object method_private_init(PyObject* self, glue::Arguments<2> given) {
  const py::tuple arguments = init_arguments(given);
  return init_coro(py::reinterpret_borrow<py::object>(self), arguments).named("Ombrel._init").to_python();
}
py::object method_init(PyObject* self, glue::Arguments<2> arguments) { return init(self, arguments, false); }
py::object method_async_init(PyObject* self, glue::Arguments<2> arguments) { return init(self, arguments, true); }

py::object method_private_battery(PyObject* self) {
  return battery_coro(py::reinterpret_borrow<py::object>(self), py::tuple())
      .named("Ombrel._asyncGetBatteryLevel")
      .to_python();
}
// The plan is named "getBatteryLevel", while a failed reply is warned about as
// "asyncGetBatteryLevel". When the operation ends without a result, the answer is the unknown
// level.
py::object method_async_battery(PyObject* self) {
  OperationPlan operation = core::profile::plain_operation("getBatteryLevel", true, mac_text(self), kCommandSeconds);
  operation.end_answer = core::profile::EndAnswer::UnknownLevel;
  return run_operation(self, true, std::move(operation), &battery_coro);
}

// Reads the cached level from the switches without sending a command. The debug text is built only
// when debug logging is on.
py::object method_get_battery_level(PyObject* self) {
  if (sdklog::debug_enabled()) sdklog::debug(kTag, "getBatteryLevel called: " + mac_text(self));
  return py::int_(switches_of(self).power());
}

// Gives None until an init has succeeded, whatever _device_info holds.
py::object method_get_device_info(PyObject* self) {
  if (sdklog::debug_enabled()) sdklog::debug(kTag, "getDeviceInfo called: " + mac_text(self));
  if (!switches_of(self).inited()) return py::none();
  return field(self, "_device_info");
}

py::object method_get_chip_type(PyObject* self) { return field(self, "_chip_type"); }

// Each variant takes packageSampleCount and powerRefreshInterval in that order, matching the
// indices init_arguments reads.
void add_device_info_methods(std::vector<PyMethodDef>& table) {
  table.push_back(glue::declare_method<&method_private_init>("_init", {"packageSampleCount", "powerRefreshInterval"},
                                                             "The init coroutine."));
  table.push_back(glue::declare_method<&method_init>("init", {"packageSampleCount", "powerRefreshInterval"},
                                                     "Initialises a Ready sensor."));
  table.push_back(glue::declare_method<&method_async_init>("asyncInit", {"packageSampleCount", "powerRefreshInterval"},
                                                           "The awaitable init."));
  table.push_back(
      glue::declare_method<&method_private_battery>("_asyncGetBatteryLevel", "The battery read coroutine."));
  table.push_back(glue::declare_method<&method_async_battery>(
      "asyncGetBatteryLevel", "Reads the battery level from the sensor; -1 when it cannot."));
  table.push_back(glue::declare_method<&method_get_battery_level>(
      "getBatteryLevel",
      "The cached battery level: the lowest the sensor reported, kept after a disconnect; -1 while unknown. "
      "asyncGetBatteryLevel reads a fresh one."));
  table.push_back(
      glue::declare_method<&method_get_device_info>("getDeviceInfo", "The DeviceInfo of the last init, or None."));
  table.push_back(glue::declare_method<&method_get_chip_type>("getBLEChipType", "The sensor's BLEChipType."));
}

}  // namespace sensor::ombrel
