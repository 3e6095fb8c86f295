// Init, the battery read and the getters of what the profile learned about its
// sensor. Only a Ready sensor is initialised, and only an initialised one read.
#include <array>
#include <cstdint>

#include "host.hpp"
#include "profile.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/sdk_log.hpp"
#include "pyglue/texts.hpp"

namespace sensor::ombrel {

namespace {

// The interval as a C integer: the worker refuses what is out of range, the profile only keeps it.
std::int64_t saturated(py::handle integer) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);  // an exact int: no Python code
  if (overflow != 0) return overflow > 0 ? INT64_MAX : INT64_MIN;
  return value;
}

glue::Coro init_coro(py::object self, py::tuple arguments) {
  PyObject* profile = self.ptr();
  Switches& switches = switches_of(profile);
  if (switches.state() != ConnectionState::Ready) co_return py::bool_(false);
  const py::object sample_count = arguments[0];
  const py::object interval = arguments[1];
  switches.set_power_interval(saturated(interval));
  py::dict command;
  command["type"] = "init";
  command["package_sample_count"] = sample_count;
  command["power_refresh_interval"] = interval;
  const py::object reply = co_await send_async(self, command, kInitSeconds);
  const py::object success = success_of(reply);
  if (glue::truth(success)) {
    switches.set_inited(true);
    set_field(profile, "_device_info", reply_field(reply, "device_info", Py_None));
  }
  co_return success;
}

glue::Coro battery_coro(py::object self, py::tuple) {
  const Switches& switches = switches_of(self.ptr());
  if (switches.state() != ConnectionState::Ready || !switches.inited()) co_return py::int_(-1);
  py::dict command;
  command["type"] = "get_battery";
  const py::object reply = co_await send_async(self, command, kCommandSeconds);
  if (!glue::truth(success_of(reply))) co_return py::int_(-1);
  co_return glue::call(reinterpret_cast<PyObject*>(&PyLong_Type), reply_field(reply, "result", py::int_(-1)));
}

py::tuple init_arguments(const std::array<py::handle, 2>& given) {
  // One after the other: the first wrong argument is the one named.
  py::int_ count = glue::host_int(given[0], "packageSampleCount");
  py::int_ interval = glue::host_int(given[1], "powerRefreshInterval");
  return py::make_tuple(std::move(count), std::move(interval));
}

py::object init(PyObject* self, const std::array<py::handle, 2>& given, bool awaitable) {
  const py::tuple arguments = init_arguments(given);
  Operation operation = plain_operation(self, "init", awaitable, kInitSeconds);
  operation.entry_line +=
      " packageSampleCount=" + glue::str_text(arguments[0]) + " powerRefreshInterval=" + glue::str_text(arguments[1]);
  return run_operation(self, awaitable, std::move(operation), &init_coro, arguments);
}

}  // namespace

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
py::object method_async_battery(PyObject* self) {
  return run_operation(self, true, plain_operation(self, "getBatteryLevel", true, kCommandSeconds), &battery_coro);
}

py::object method_get_battery_level(PyObject* self) {
  if (sdklog::debug_enabled()) sdklog::debug(kTag, "getBatteryLevel called: " + mac_text(self));
  return py::int_(switches_of(self).power());
}

py::object method_get_device_info(PyObject* self) {
  if (sdklog::debug_enabled()) sdklog::debug(kTag, "getDeviceInfo called: " + mac_text(self));
  if (!switches_of(self).inited()) return py::none();
  return field(self, "_device_info");
}

py::object method_get_chip_type(PyObject* self) { return field(self, "_chip_type"); }

}  // namespace sensor::ombrel
