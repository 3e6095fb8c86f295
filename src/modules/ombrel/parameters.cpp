// Parameters and app control. Two diagnostic keys are the profile's own: the
// main log file, which both processes must keep in one folder, and the
// per-sensor CSV data log, whose default name comes from what the sensor
// advertises and so is made safe first.
#include "core/profile/log_prefix.hpp"
#include "host.hpp"
#include "profile.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/sdk_log.hpp"
#include "pyglue/texts.hpp"

namespace sensor::ombrel {

namespace {

constexpr const char* kLogPathKey = "DEBUG_LOG_PATH";
constexpr const char* kDataPathKey = "DEBUG_BLE_DATA_PATH";
constexpr const char* kNotConnected = "Error: Please connect first";
constexpr const char* kNotInitialised = "Error: Not initialized";
constexpr const char* kUnknownError = "Error: Unknown error";
constexpr const char* kTimeout = "Error: Timeout";
constexpr const char* kBusy = "Error: Please wait for the previous operation to complete";

bool is_ready(PyObject* self) { return switches_of(self).state() == ConnectionState::Ready; }

std::string device_name(PyObject* self) { return glue::str_text(glue::get_attribute(field(self, "_device"), "Name")); }

py::object default_path(const char* maker, const std::string& prefix) {
  py::dict keywords;
  keywords["prefix"] = prefix;
  return glue::call_with_keywords(glue::get_attribute(g_ketril.get(), maker), py::tuple(), keywords);
}

// The worker's log follows the application's even where its parameter table
// refuses (before init): the same folder for both processes.
void send_log_path_to_worker(PyObject* self) {
  const py::object proxy = field(self, "_dorvalt");
  if (proxy.is_none() || !glue::truth(glue::get_attribute(proxy, "_started"))) return;
  const py::object path = glue::call_method(g_ketril.get(), "get_log_path");
  py::dict command;
  command["type"] = "set_log_path";
  command["path"] = path.is_none() ? py::object(py::str("")) : path;
  glue::call_method(proxy, "send_command", command);
}

// The value as it goes to the worker, after the profile applied what is its own.
py::object applied_value(PyObject* self, const std::string& key, py::object value) {
  const std::string text = glue::str_text(value);
  if (key == kLogPathKey) {
    if (text == "True") value = default_path("get_default_log_path", core::profile::safe_file_part(device_name(self)));
    glue::call_method(g_ketril.get(), "set_log_path", text == "False" ? py::object(py::str("")) : value);
    send_log_path_to_worker(self);
  } else if (key == kDataPathKey && text == "True") {
    value =
        default_path("get_default_data_log_path", core::profile::data_log_prefix(device_name(self), mac_text(self)));
  }
  return value;
}

py::object text_reply(py::handle reply) {
  if (empty_reply(reply)) return py::str(kTimeout);
  return reply_field(reply, "result", py::str(kUnknownError));
}

glue::Coro set_param_coro(py::object self, py::tuple arguments) {
  PyObject* profile = self.ptr();
  if (!is_ready(profile)) co_return py::str(kNotConnected);
  const std::string key = glue::str_text(arguments[0]);
  py::dict command;
  command["type"] = "set_param";
  command["key"] = arguments[0];
  command["value"] = applied_value(profile, key, arguments[1]);
  co_return text_reply(co_await send_async(self, command, kCommandSeconds));
}

glue::Coro get_param_coro(py::object self, py::tuple arguments) {
  PyObject* profile = self.ptr();
  if (!is_ready(profile)) co_return py::str(kNotConnected);
  if (glue::str_text(arguments[0]) == kLogPathKey) {
    const py::object path = glue::call_method(g_ketril.get(), "get_log_path");
    co_return path.is_none() ? py::object(py::str("")) : path;
  }
  py::dict command;
  command["type"] = "get_param";
  command["key"] = arguments[0];
  co_return text_reply(co_await send_async(self, command, kCommandSeconds));
}

// App control and mode run on the caller's own loop: no bridge, and an empty
// reply after the command limit is an unknown error.
glue::Coro device_function_coro(py::object self, py::dict command) {
  if (!is_ready(self.ptr())) co_return py::str(kNotConnected);
  if (!switches_of(self.ptr()).inited()) co_return py::str(kNotInitialised);
  const py::object reply = co_await send_async(self, command, kCommandSeconds);
  if (glue::truth(success_of(reply))) co_return reply_field(reply, "result", py::str("OK"));
  co_return reply_field(reply, "result", py::str(kUnknownError));
}

py::tuple set_arguments(const std::array<py::handle, 2>& given) {
  // One after the other: the first wrong argument is the one named.
  py::str key = glue::exact_str(given[0], "key");
  py::str value = glue::exact_str(given[1], "value");
  return py::make_tuple(std::move(key), std::move(value));
}

py::object set_param(PyObject* self, const std::array<py::handle, 2>& given, bool awaitable) {
  const py::tuple arguments = set_arguments(given);
  const std::string key = glue::str_text(arguments[0]);
  Operation operation = plain_operation(self, "setParam", awaitable, kCommandSeconds);
  operation.entry_line += " key=" + key + " value=" + glue::str_text(arguments[1]);
  operation.guard = Guard::SettingParam;
  operation.refusal = py::str(kBusy);
  operation.failure_line = operation.name + "(" + key + ") failed";
  return run_operation(self, awaitable, std::move(operation), &set_param_coro, arguments);
}

py::object get_param(PyObject* self, py::handle key, bool awaitable) {
  const py::tuple arguments = py::make_tuple(glue::exact_str(key, "key"));
  Operation operation = plain_operation(self, "getParam", awaitable, kCommandSeconds);
  operation.entry_line += " key=" + glue::str_text(arguments[0]);
  return run_operation(self, awaitable, std::move(operation), &get_param_coro, arguments);
}

}  // namespace

py::object method_set_param(PyObject* self, glue::Arguments<2> arguments) { return set_param(self, arguments, false); }
py::object method_async_set_param(PyObject* self, glue::Arguments<2> arguments) {
  return set_param(self, arguments, true);
}
py::object method_private_set_param(PyObject* self, glue::Arguments<2> given) {
  const py::tuple arguments = set_arguments(given);
  return set_param_coro(py::reinterpret_borrow<py::object>(self), arguments).named("Ombrel._setParam").to_python();
}
py::object method_get_param(PyObject* self, glue::Arguments<1> arguments) {
  const auto [key] = arguments;
  return get_param(self, key, false);
}
py::object method_async_get_param(PyObject* self, glue::Arguments<1> arguments) {
  const auto [key] = arguments;
  return get_param(self, key, true);
}
py::object method_private_get_param(PyObject* self, glue::Arguments<1> arguments) {
  const auto [key] = arguments;
  return get_param_coro(py::reinterpret_borrow<py::object>(self), py::make_tuple(glue::exact_str(key, "key")))
      .named("Ombrel._getParam")
      .to_python();
}

py::object method_app_control(PyObject* self, glue::Arguments<3> arguments) {
  const auto [open, close, stop] = arguments;
  py::dict command;
  command["type"] = "set_kordil_app_control";
  command["open"] = py::bool_(glue::truth(open));
  command["close"] = py::bool_(glue::truth(close));
  command["stop"] = py::bool_(glue::truth(stop));
  return device_function_coro(py::reinterpret_borrow<py::object>(self), command)
      .named("Ombrel._asyncSet_kordil_app_control")
      .to_python();
}

py::object method_mode(PyObject* self, glue::Arguments<1> arguments) {
  const auto [mode] = arguments;
  py::dict command;
  command["type"] = "set_kordil_mode";
  command["mode"] = glue::host_int(mode, "mode");
  return device_function_coro(py::reinterpret_borrow<py::object>(self), command)
      .named("Ombrel._asyncSet_kordil_mode")
      .to_python();
}

}  // namespace sensor::ombrel
