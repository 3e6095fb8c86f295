// Connect and disconnect. The worker reports every state a connection goes
// through, except two: Connecting, which the profile sets itself, and the end
// of a connect that the worker refused or never received, after which nothing
// would ever leave Connecting; the reply settles that case.
#include "host.hpp"
#include "profile.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"

namespace sensor::ombrel {

namespace {

bool sdk_terminated() { return glue::truth(glue::get_attribute(g_mossun.get(), "_terminated")); }

// A refused or undelivered connect, and the worker's own connect time-out,
// bring no state message: the reply settles what Connecting still holds.
void settle_after_connect(PyObject* profile, bool connected) {
  try {
    settle_connecting(profile, connected ? ConnectionState::Ready : ConnectionState::Disconnected);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    // The state callback's failure is logged where it happened; the connect's outcome stands.
  }
}

// A worker that died is replaced by the next connect: the sensors of its session connect again.
void restart_dead_worker(PyObject* profile) {
  const py::object restart = glue::attribute_or_none(field(profile, "_dorvalt"), "restart");
  if (!restart.is_none()) glue::call(restart);
}

glue::Coro connect_coro(py::object self, py::tuple) {
  PyObject* profile = self.ptr();
  if (sdk_terminated()) co_return py::bool_(false);
  if (switches_of(profile).connected_or_ready()) co_return py::bool_(true);
  restart_dead_worker(profile);
  set_state(profile, ConnectionState::Connecting);
  py::dict command;
  command["type"] = "connect";
  command["device_address"] = field(profile, "_device_address");
  command["name"] = field(profile, "_device_name");
  command["service_data"] = field(profile, "_service_data");
  py::object reply;
  try {
    reply = co_await send_async(self, command, connect_timeout());
  } catch (py::error_already_set&) {
    // Cut off by the bridge's limit, or failed: a worker that still connects reports its states later.
    settle_after_connect(profile, false);
    throw;
  }
  const py::object success = success_of(reply);
  settle_after_connect(profile, glue::truth(success));
  co_return success;
}

glue::Coro disconnect_coro(py::object self, py::tuple) {
  Switches& switches = switches_of(self.ptr());
  if (!switches.connected_or_ready()) co_return py::bool_(true);
  if (switches.streaming()) co_await stop_stream(self, py::tuple());
  py::dict command;
  command["type"] = "disconnect";
  co_await send_async(self, command, kCommandSeconds);
  switches.set_inited(false);
  switches.set_streaming(false);
  co_return py::bool_(true);
}

py::object connect(PyObject* self, bool awaitable) {
  return run_operation(self, awaitable, plain_operation(self, "connect", awaitable, connect_timeout()), &connect_coro);
}

}  // namespace

py::object disconnect(PyObject* self, bool awaitable) {
  // A stop and a disconnect may each take their whole limit: the disconnect must still go out.
  const double bridge = switches_of(self).streaming() ? kStreamingDisconnectSeconds : kCommandSeconds;
  return run_operation(self, awaitable, plain_operation(self, "disconnect", awaitable, bridge), &disconnect_coro);
}

py::object method_private_connect(PyObject* self) {
  return connect_coro(py::reinterpret_borrow<py::object>(self), py::tuple()).named("Ombrel._connect").to_python();
}
py::object method_connect(PyObject* self) { return connect(self, false); }
py::object method_async_connect(PyObject* self) { return connect(self, true); }
py::object method_private_disconnect(PyObject* self) {
  return disconnect_coro(py::reinterpret_borrow<py::object>(self), py::tuple()).named("Ombrel._disconnect").to_python();
}
py::object method_disconnect(PyObject* self) { return disconnect(self, false); }
py::object method_async_disconnect(PyObject* self) { return disconnect(self, true); }

}  // namespace sensor::ombrel
