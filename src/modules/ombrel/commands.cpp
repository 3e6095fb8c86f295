// The profile's command channel: a command map stamped with the sensor's MAC
// and handed to the proxy, which carries it to the worker and hands back the
// worker's reply, or an empty map when none came.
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

// PyDict_Check also accepts dict subclasses, and anything else raises the incorrect-type error
// naming "cmd". The returned map is the caller's own object, not a copy, so the stamp added by
// stamped_proxy lands in the caller's dict.
py::dict command_map(py::handle cmd) {
  if (!PyDict_Check(cmd.ptr())) glue::raise_incorrect_type("cmd", "dict", cmd);
  return py::reinterpret_borrow<py::dict>(cmd);
}

// The proxy, after stamping the command; None for a profile without one.
py::object stamped_proxy(PyObject* self, const py::dict& cmd) {
  // A None proxy leaves the command unstamped, and the callers then answer with an empty dict
  // without sending anything.
  py::object proxy = field(self, "_dorvalt");
  if (proxy.is_none()) return proxy;
  // The device's Address overwrites any device_mac the caller already put in the map.
  cmd["device_mac"] = glue::get_attribute(field(self, "_device"), "Address");
  return proxy;
}

// An absent timeout (a null handle) falls back to kCommandSeconds; a given one must convert to a
// float, or host_float raises naming "timeout".
double timeout_of(py::handle timeout) { return timeout ? glue::host_float(timeout, "timeout") : kCommandSeconds; }

}  // namespace

// The "type" entry is written first and each field after it, so a field keyed "type" would replace
// it. Each value is cast from whichever alternative its variant holds.
py::dict command_map(const core::profile::CommandContents& contents) {
  py::dict command;
  command["type"] = py::str(contents.type.data(), contents.type.size());
  for (const auto& [key, value] : contents.fields) {
    command[py::str(key.data(), key.size())] =
        std::visit([](auto typed) -> py::object { return py::cast(typed); }, value);
  }
  return command;
}

py::dict command_map(core::profile::Command command) { return command_map(core::profile::command_of(command)); }

// Without a proxy the answer is an empty dict at once, which empty_reply counts as no reply.
py::object send_sync(PyObject* self, py::handle cmd, double timeout) {
  const py::dict command = command_map(cmd);
  const py::object proxy = stamped_proxy(self, command);
  if (proxy.is_none()) return py::dict();
  return glue::call_method(proxy, "send_command_sync", command, timeout);
}

// The proxy's send_command_async is awaited and its result handed back unchanged; the type check
// and the stamp run when the coroutine first runs.
glue::Coro send_async(py::object self, py::object cmd, double timeout) {
  const py::dict command = command_map(cmd);
  const py::object proxy = stamped_proxy(self.ptr(), command);
  if (proxy.is_none()) co_return py::dict();
  co_return co_await glue::call_method(proxy, "send_command_async", command, timeout);
}

// The backend name "bumble" selects the host-stack limit; any other name uses mossun._TIMEOUT,
// which must convert to a float.
double connect_timeout() {
  const py::object backend = glue::get_attribute(g_mossun.get(), "_ble_backend_name");
  if (glue::exact_text(backend) == std::string_view("bumble")) return core::profile::kHostStackConnectSeconds;
  return glue::host_float(glue::get_attribute(g_mossun.get(), "_TIMEOUT"), "_TIMEOUT");
}

// None, a list or an empty dict all count as no reply.
bool empty_reply(py::handle reply) { return !PyDict_Check(reply.ptr()) || PyDict_Size(reply.ptr()) == 0; }

// The fallback is used only for an empty reply or a missing key; a key that is present with the
// value None gives None, not the fallback.
py::object reply_field(py::handle reply, const char* name, py::handle fallback) {
  if (empty_reply(reply)) return py::reinterpret_borrow<py::object>(fallback);
  PyObject* value = PyDict_GetItemString(reply.ptr(), name);  // borrowed; a str key runs no Python code
  return py::reinterpret_borrow<py::object>(value == nullptr ? fallback.ptr() : value);
}

// A missing success reads as False, so an empty reply is taken as a failure.
py::object success_of(py::handle reply) { return reply_field(reply, "success", Py_False); }

// Warns only when a non-empty reply has a falsy success; an empty reply is left silent here. The
// reply's own success object is returned, not a bool: for {"success": 0} the warning is logged and
// 0 is returned.
py::object outcome_of(PyObject* self, std::string_view operation, py::handle reply) {
  py::object success = success_of(reply);
  if (!empty_reply(reply) && !glue::truth(success)) {
    const py::object error = reply_field(reply, "error", py::none());
    const py::object result = reply_field(reply, "result", py::none());
    sdklog::warning(kTag, core::profile::failed_reply_warning(operation, mac_text(self), glue::exact_text(error),
                                                              glue::exact_text(result)));
  }
  return success;
}

py::object method_send_cmd_sync(PyObject* self, glue::Arguments<2> arguments) {
  const auto [cmd, timeout] = arguments;
  return send_sync(self, cmd, timeout_of(timeout));
}

py::object method_send_cmd_async(PyObject* self, glue::Arguments<2> arguments) {
  const auto [cmd, timeout] = arguments;
  // The result is dropped; this only makes a non-dict cmd raise at the call, not at the first
  // await. The coroutine checks it again.
  command_map(cmd);  // refused on the call, before any await
  return send_async(py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(cmd),
                    timeout_of(timeout))
      .named("Ombrel._send_cmd_async")
      .to_python();
}

py::object function_connect_timeout() { return py::float_(connect_timeout()); }

// The "timeout=10.0" entries declare the Python-side defaults of the timeout argument.
void add_commands_methods(std::vector<PyMethodDef>& table) {
  table.push_back(glue::declare_method<&method_send_cmd_sync>(
      "_send_cmd_sync", {"cmd", "timeout=10.0"},
      "Stamps cmd with the sensor's MAC and waits for the worker's reply; {} without a proxy or a reply."));
  table.push_back(glue::declare_method<&method_send_cmd_async>("_send_cmd_async", {"cmd", "timeout=10.0"},
                                                               "The awaitable form of _send_cmd_sync."));
  table.push_back(glue::declare_function<&function_connect_timeout>(
      "_connect_timeout", "The connect limit in seconds: 25.0 on the host stack, else mossun._TIMEOUT.", METH_STATIC));
}

}  // namespace sensor::ombrel
