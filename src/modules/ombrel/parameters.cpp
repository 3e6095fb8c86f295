// Parameters and app control. The profile's own keys and what a reply means
// are decided in core/profile/replies.hpp; here the values are made and sent.
#include "core/profile/replies.hpp"
#include "host.hpp"
#include "profile.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/sdk_log.hpp"
#include "pyglue/texts.hpp"

namespace sensor::ombrel {

namespace {

namespace profile = core::profile;
using Setting = profile::ParameterSetting;

constexpr std::int64_t kLargestMode = 255;  // the mode goes to the sensor as one byte

// Builds a str from the exact bytes of the view, so a view with no terminator or with embedded
// zeros is copied whole.
py::str text(std::string_view value) { return py::str(value.data(), value.size()); }

// The name comes from the Name attribute of the _device record, not from the _device_name field.
std::string device_name(PyObject* self) { return glue::str_text(glue::get_attribute(field(self, "_device"), "Name")); }

// Calls the named ketril function with the prefix as its only argument, given as a keyword. The
// returned path replaces the caller's value in applied_value.
py::object default_path(const char* maker, const std::string& prefix) {
  py::dict keywords;
  keywords["prefix"] = prefix;
  return glue::call_with_keywords(glue::get_attribute(g_ketril.get(), maker), py::tuple(), keywords);
}

// A None from get_log_path becomes empty text, so both the worker's SetLogPath command and
// get_param's answer always carry a str.
py::object log_path() {
  const py::object path = glue::call_method(g_ketril.get(), "get_log_path");
  return path.is_none() ? py::object(py::str("")) : path;
}

// The worker's log follows the application's even where its parameter table
// refuses (before init): the same folder for both processes.
void send_log_path_to_worker(PyObject* self) {
  const py::object proxy = field(self, "_dorvalt");
  // With no worker proxy, or one whose _started is false, nothing is sent and only the
  // application's log path has moved.
  if (proxy.is_none() || !glue::truth(glue::get_attribute(proxy, "_started"))) return;
  py::dict command = command_map(profile::Command::SetLogPath);
  command["path"] = log_path();
  glue::call_method(proxy, "send_command", command);
}

// The value as it goes to the worker, after the profile applied what is its own.
py::object applied_value(PyObject* self, const std::string& key, py::object value) {
  // parameter_setting decides everything from the key and the value's text, with the sensor's name
  // and MAC for any default prefix.
  const Setting setting = profile::parameter_setting(key, glue::str_text(value), device_name(self), mac_text(self));
  if (setting.value == Setting::Value::DefaultLogPath) {
    value = default_path("get_default_log_path", setting.default_prefix);
  } else if (setting.value == Setting::Value::DefaultDataPath) {
    value = default_path("get_default_data_log_path", setting.default_prefix);
  }
  // When the setting moves the log, the application's path is set first: to empty text when
  // ends_log is set, otherwise to the value. The worker is then told the same path.
  if (setting.moves_log) {
    glue::call_method(g_ketril.get(), "set_log_path", setting.ends_log ? py::object(py::str("")) : value);
    send_log_path_to_worker(self);
  }
  // This is what goes into command["value"], so a request for a default path sends the resolved
  // path rather than the text the caller gave.
  return value;
}

// With from_result false the fallback text is the whole answer. Otherwise the reply's "result"
// field is used, with the fallback passed as reply_field's default.
py::object text_answer(py::handle reply, profile::TextAnswer answer) {
  if (!answer.from_result) return text(answer.fallback);
  return reply_field(reply, "result", text(answer.fallback));
}

glue::Coro set_param_coro(py::object self, py::tuple arguments) {
  PyObject* self_ptr = self.ptr();
  // The refusal is checked before applied_value, so a refused set never moves the log path.
  if (const auto refusal = profile::parameter_refusal(sensor_of(self_ptr))) co_return text(*refusal);
  py::dict command = command_map(profile::Command::SetParam);
  command["key"] = arguments[0];
  command["value"] = applied_value(self_ptr, glue::str_text(arguments[0]), arguments[1]);
  // The start time is taken before the send, so close_ended_stream can measure from before the
  // command went out.
  const double began = steady_seconds();
  const py::object reply = co_await send_async(self, command, kCommandSeconds);
  // The stream is settled before the answer is built, so the text returned reflects what became of
  // a stream the switch change ended.
  co_await close_ended_stream(self, reply, began);
  co_return text_answer(reply, profile::parameter_answer(empty_reply(reply)));
}

glue::Coro get_param_coro(py::object self, py::tuple arguments) {
  if (const auto refusal = profile::parameter_refusal(sensor_of(self.ptr()))) co_return text(*refusal);
  // Keys that the profile answers itself return the current log path at once, without sending a
  // command to the worker.
  if (profile::answered_by_profile(glue::str_text(arguments[0]))) co_return log_path();
  py::dict command = command_map(profile::Command::GetParam);
  command["key"] = arguments[0];
  const py::object reply = co_await send_async(self, command, kCommandSeconds);
  co_return text_answer(reply, profile::parameter_answer(empty_reply(reply)));
}

// App control and mode run on the caller's own loop: no bridge, and an empty
// reply after the command limit is an unknown error.
glue::Coro device_function_coro(py::object self, py::dict command) {
  // The SDK end is checked first and the device-function refusal second. Either one answers with
  // text and sends nothing.
  if (const auto end = sdk_end()) co_return refusal_text(*end);
  if (const auto refusal = profile::device_function_refusal(sensor_of(self.ptr()))) co_return text(*refusal);
  const py::object reply = co_await send_async(self, command, kCommandSeconds);
  co_return text_answer(reply, profile::device_function_answer(glue::truth(success_of(reply))));
}

// Plain text within `longest` characters; a longer one is refused before anything is sent.
py::str bounded_text(py::handle given, const char* name, std::size_t longest) {
  py::str text = glue::exact_str(given, name);
  // The length is counted in code points, not bytes. For example, three multi-byte letters count
  // as 3 against `longest`.
  const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr()));
  if (length > longest) {
    glue::raise_error(PyExc_ValueError, std::string(name) + " must be at most " + std::to_string(longest) +
                                            " characters long, not " + std::to_string(length));
  }
  return text;
}

py::str checked_key(py::handle given) { return bounded_text(given, "key", profile::kLongestParameterKey); }

py::tuple set_arguments(const std::array<py::handle, 2>& given) {
  // One after the other: the first wrong argument is the one named.
  py::str key = checked_key(given[0]);
  py::str value = bounded_text(given[1], "value", profile::kLongestParameterValue);
  return py::make_tuple(std::move(key), std::move(value));
}

py::object set_param(PyObject* self, const std::array<py::handle, 2>& given, bool awaitable) {
  // Both arguments are checked here, when the method is called. For the awaitable form, a bad key
  // or value therefore raises at once rather than when awaited.
  const py::tuple arguments = set_arguments(given);
  return run_operation(self, awaitable,
                       profile::set_param_operation(awaitable, mac_text(self), glue::str_text(arguments[0]),
                                                    glue::str_text(arguments[1])),
                       &set_param_coro, arguments);
}

py::object get_param(PyObject* self, py::handle key, bool awaitable) {
  // The key is checked at call time, as in set_param, before any operation plan or coroutine
  // exists.
  const py::tuple arguments = py::make_tuple(checked_key(key));
  return run_operation(self, awaitable,
                       profile::get_param_operation(awaitable, mac_text(self), glue::str_text(arguments[0])),
                       &get_param_coro, arguments);
}

}  // namespace

py::object method_set_param(PyObject* self, glue::Arguments<2> arguments) { return set_param(self, arguments, false); }
py::object method_async_set_param(PyObject* self, glue::Arguments<2> arguments) {
  return set_param(self, arguments, true);
}
py::object method_private_set_param(PyObject* self, glue::Arguments<2> given) {
  // _setParam hands back the bare coroutine. It skips run_operation, so there is no guard, no
  // entry log, no SDK-end answer and no bridge. The coroutine's own parameter refusal still
  // applies.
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
  // Like _setParam, this returns the bare read coroutine with only the key checked.
  return get_param_coro(py::reinterpret_borrow<py::object>(self), py::make_tuple(checked_key(key)))
      .named("Ombrel._getParam")
      .to_python();
}

py::object method_app_control(PyObject* self, glue::Arguments<3> arguments) {
  const auto [open, close, stop] = arguments;
  const bool opens = glue::truth(open);  // in their order: each may run Python code
  const bool closes = glue::truth(close);
  // app_control_command picks one command from the three truths. The truth of stop is taken last.
  const py::dict command = command_map(profile::app_control_command(opens, closes, glue::truth(stop)));
  return device_function_coro(py::reinterpret_borrow<py::object>(self), command)
      .named("Ombrel._asyncSet_kordil_app_control")
      .to_python();
}

py::object method_mode(PyObject* self, glue::Arguments<1> arguments) {
  const auto [mode] = arguments;
  py::dict command = command_map(profile::Command::Mode);
  // The range check runs when the method is called, before the coroutine is made. For example, 256
  // or -1 is caught here and nothing is sent.
  command["mode"] = glue::int_within(mode, "mode", 0, kLargestMode, "from 0 to " + std::to_string(kLargestMode));
  return device_function_coro(py::reinterpret_borrow<py::object>(self), command)
      .named("Ombrel._asyncSet_kordil_mode")
      .to_python();
}

void add_parameters_methods(std::vector<PyMethodDef>& table) {
  // Builds the docstring phrase for a bounded argument, for example "key: text of at most N
  // characters" with N the limit from replies.hpp.
  const auto bound = [](const char* name, std::size_t longest) {
    return std::string(name) + ": text of at most " + std::to_string(longest) + " characters";
  };
  const std::string key = bound("key", profile::kLongestParameterKey);
  const std::string set_doc =
      "Sets a parameter; the reply text. " + key + ", " + bound("value", profile::kLongestParameterValue) +
      "; longer raises ValueError. A switch changed while streaming restarts the stream; when that fails the text "
      "says what became of it: \"...; the stream runs on with the switches it had\" (the sensor refused its stop, "
      "and getParam reads the switch as it was), or \"...; the stream stopped\" (the profile's stream is closed, its "
      "records delivered or counted, and onErrorCallback gets the text).";
  const std::string get_doc = "Reads a parameter; the reply text. " + key + "; longer raises ValueError.";
  // Each parameter method comes as a private coroutine, a blocking public method and an awaitable
  // twin. All three forms run the same coroutine function.
  table.push_back(glue::declare_method<&method_private_set_param>("_setParam", {"key", "value"}, "The set coroutine."));
  table.push_back(glue::declare_method<&method_set_param>("setParam", {"key", "value"}, set_doc.c_str()));
  table.push_back(
      glue::declare_method<&method_async_set_param>("asyncSetParam", {"key", "value"}, "The awaitable setParam."));
  table.push_back(glue::declare_method<&method_private_get_param>("_getParam", {"key"}, "The read coroutine."));
  table.push_back(glue::declare_method<&method_get_param>("getParam", {"key"}, get_doc.c_str()));
  table.push_back(glue::declare_method<&method_async_get_param>("asyncGetParam", {"key"}, "The awaitable getParam."));
  // App control and mode are registered only as awaitable private methods that return the
  // coroutine, with no blocking form.
  table.push_back(glue::declare_method<&method_app_control>("_asyncSet_kordil_app_control", {"open", "close", "stop"},
                                                            "Sends the app control; the reply text."));
  table.push_back(
      glue::declare_method<&method_mode>("_asyncSet_kordil_mode", {"mode"}, "Sends the mode; the reply text."));
}

}  // namespace sensor::ombrel
