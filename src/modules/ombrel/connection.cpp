// Connect and disconnect. The worker reports every state a connection goes
// through, except two: Connecting, which the profile sets itself, and the end
// of a connect that the worker refused or never received, after which nothing
// would ever leave Connecting; the reply settles that case.
#include "core/profile/replies.hpp"
#include "host.hpp"
#include "profile.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fork_child.hpp"
#include "pyglue/guarded_step.hpp"
#include "pyglue/sdk_log.hpp"

namespace sensor::ombrel {

namespace {

bool sdk_terminated() { return glue::truth(glue::get_attribute(g_mossun.get(), "_terminated")); }

// The state callback's failure is logged where it happened; the connect's outcome stands.
void settle_after_connect(PyObject* profile, bool connected) {
  glue::try_step([&] { settle_connecting(profile, connected); });
}

// A worker that died is replaced by the next connect: the sensors of its session connect again.
void restart_dead_worker(PyObject* profile) {
  const py::object restart = glue::attribute_or_none(field(profile, "_dorvalt"), "restart");
  if (!restart.is_none()) glue::call(restart);
}

// A connect without a reply that never reached a worker says why: nobody else does.
void warn_if_unsent(PyObject* profile) {
  const py::object proxy = field(profile, "_dorvalt");
  // A proxy that does not say whether its worker runs is taken to run one.
  const py::object started = glue::attribute_or_none(proxy, "_started");
  const bool runs = !proxy.is_none() && (started.is_none() || glue::truth(started));
  if (const auto why = core::profile::unsent_reason(!proxy.is_none(), runs)) {
    sdklog::warning(kTag, core::profile::failed_reply_warning("connect", mac_text(profile), why, std::nullopt));
  }
}

glue::Coro connect_coro(py::object self, py::tuple) {
  PyObject* profile = self.ptr();
  switch (sensor_of(profile).connect_step(sdk_terminated())) {
    case core::profile::ConnectStep::AnswerFalse: co_return py::bool_(false);
    case core::profile::ConnectStep::AnswerTrue: co_return py::bool_(true);
    case core::profile::ConnectStep::Connect: break;
  }
  restart_dead_worker(profile);
  set_state(profile, ConnectionState::Connecting);
  py::dict command = command_map(core::profile::Command::Connect);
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
  if (empty_reply(reply)) warn_if_unsent(profile);
  const py::object success = outcome_of(profile, "connect", reply);
  settle_after_connect(profile, glue::truth(success));
  co_return success;
}

glue::Coro disconnect_coro(py::object self, py::tuple) {
  SensorProfile& sensor = sensor_of(self.ptr());
  const core::profile::DisconnectStep step = sensor.disconnect_step();
  if (step == core::profile::DisconnectStep::AnswerTrue) co_return py::bool_(true);
  if (step == core::profile::DisconnectStep::StopThenDisconnect) co_await stop_stream(self, "disconnect");
  co_await send_async(self, command_map(core::profile::Command::Disconnect), kCommandSeconds);
  sensor.disconnected();
  co_return py::bool_(true);
}

py::object connect(PyObject* self, bool awaitable) {
  return run_operation(self, awaitable,
                       core::profile::plain_operation("connect", awaitable, mac_text(self), connect_timeout()),
                       &connect_coro);
}

}  // namespace

py::object disconnect(PyObject* self, bool awaitable) {
  const double bridge = sensor_of(self).disconnect_bridge_seconds();
  OperationPlan operation = core::profile::plain_operation("disconnect", awaitable, mac_text(self), bridge);
  // After terminate() the worker, and with it every link, is gone: the disconnect has nothing left to fail at.
  // A forked process's copy of a link is its parent's, which no call here can end.
  const bool parents_link = glue::in_forked_child() && switches_of(self).connected_or_ready();
  operation.end_answer = parents_link ? core::profile::EndAnswer::None : core::profile::EndAnswer::Proceed;
  return run_operation(self, awaitable, std::move(operation), &disconnect_coro);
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

void add_connection_methods(std::vector<PyMethodDef>& table) {
  table.push_back(glue::declare_method<&method_private_connect>("_connect", "The connect coroutine."));
  table.push_back(glue::declare_method<&method_connect>(
      "connect", "Connects the sensor; True, False, or None when no result came."));
  table.push_back(glue::declare_method<&method_async_connect>("asyncConnect", "The awaitable connect."));
  table.push_back(glue::declare_method<&method_private_disconnect>("_disconnect", "The disconnect coroutine."));
  table.push_back(glue::declare_method<&method_disconnect>(
      "disconnect", "Disconnects the sensor, stopping its stream first; True, or None when no result came."));
  table.push_back(glue::declare_method<&method_async_disconnect>("asyncDisconnect", "The awaitable disconnect."));
}

}  // namespace sensor::ombrel
