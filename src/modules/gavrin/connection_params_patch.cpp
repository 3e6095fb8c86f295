// Connection parameters for 10D7:B012 dongles, whose firmware may hang in a
// connection update issued early in a connection: new connections start with the
// parameters the sensors ask for, and an update request that still comes is
// accepted at once and carried out 0.3 s later, clear of the link-layer procedures
// of a connection's start.
#include "corrections.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/guarded_step.hpp"

namespace sensor::gavrin {

namespace {

constexpr double kUpdateDelay = 0.3;
// The values the sensors ask for, in the host stack's units (ms).
constexpr double kIntervalMinMs = 12.5;
constexpr double kIntervalMaxMs = 25.0;
constexpr int kMaxLatency = 0;
constexpr int kSupervisionTimeoutMs = 3000;

constexpr const char* kHandlerParameters[] = {"self", "connection", "cid", "request"};

// What the handler keeps: the names it builds its answers from.
enum StateItem { kCentralRole, kResponseType, kAccepted, kRejected, kUpdateCommandType };
// What one delayed update keeps.
enum UpdateItem { kManager, kConnection, kRequest, kCommandType };

// A connection whose handle is no longer its own (it ended, and the handle may
// belong to a newer connection) gets no update.
bool still_connected(py::handle connection) {
  const py::object device = glue::attribute_or_none(connection, "device");
  if (device.is_none()) return false;
  const py::object current = glue::call_method(device.attr("connections"), "get", connection.attr("handle"));
  return current.is(connection);
}

py::object issue_update(PyObject* state_object, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  glue::bind_arguments<0>(glue::Signature{"_issue_update", {}, 0}, args, nargs, kwnames);
  const auto state = py::reinterpret_borrow<py::tuple>(state_object);
  glue::try_step([&] {
    const py::object connection = state[kConnection];
    if (!still_connected(connection)) return;
    const py::object request = state[kRequest];
    py::dict fields;
    fields["connection_handle"] = connection.attr("handle");
    fields["connection_interval_min"] = request.attr("interval_min");
    fields["connection_interval_max"] = request.attr("interval_max");
    fields["max_latency"] = request.attr("latency");
    fields["supervision_timeout"] = request.attr("timeout");
    fields["min_ce_length"] = 0;
    fields["max_ce_length"] = 0;
    const py::object command = glue::call_with_keywords(state[kCommandType], py::tuple(), fields);
    glue::call_method(state[kManager].attr("host"), "send_command_sync", command);
  });
  return py::none();
}

void send_response(py::handle manager, py::handle connection, py::handle cid, py::handle request,
                   const py::tuple& state, StateItem result) {
  py::dict fields;
  fields["identifier"] = request.attr("identifier");
  fields["result"] = state[result];
  const py::object frame = glue::call_with_keywords(state[kResponseType], py::tuple(), fields);
  glue::call_method(manager, "send_control_frame", connection, cid, frame);
}

py::object patched_on_param_update(PyObject* state_object, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto [self, connection, cid, request] =
      glue::bind_arguments<4>(glue::Signature{"patched_on_param_update", kHandlerParameters, 4}, args, nargs, kwnames);
  const auto state = py::reinterpret_borrow<py::tuple>(state_object);
  const py::object role = connection.attr("role");
  const py::object central = state[kCentralRole];
  if (!role.equal(central)) {
    send_response(self, connection, cid, request, state, kRejected);
    return py::none();
  }
  send_response(self, connection, cid, request, state, kAccepted);
  const py::object update = glue::stateful_function<&issue_update>(
      py::make_tuple(self, connection, request, state[kUpdateCommandType]), "_issue_update");
  const py::object loop = glue::call(glue::import_module("asyncio").attr("get_running_loop"));
  glue::call_method(loop, "call_later", kUpdateDelay, update);
  return py::none();
}

Patch prepare() {
  glue::import_module("asyncio");
  const py::module_ hci = glue::import_module("bumble.hci");
  const py::object preferences = glue::import_module("bumble.device").attr("ConnectionParametersPreferences");
  const py::module_ l2cap = glue::import_module("bumble.l2cap");
  const py::object accepted = l2cap.attr("L2CAP_CONNECTION_PARAMETERS_ACCEPTED_RESULT");
  const py::object rejected = l2cap.attr("L2CAP_CONNECTION_PARAMETERS_REJECTED_RESULT");
  const py::object manager = l2cap.attr("ChannelManager");
  const py::object response_type = l2cap.attr("L2CAP_Connection_Parameter_Update_Response");
  const py::object central = hci.attr("Role").attr("CENTRAL");
  const py::object update_command_type = hci.attr("HCI_LE_Connection_Update_Command");
  py::dict defaults;
  defaults["connection_interval_min"] = kIntervalMinMs;
  defaults["connection_interval_max"] = kIntervalMaxMs;
  defaults["max_latency"] = kMaxLatency;
  defaults["supervision_timeout"] = kSupervisionTimeoutMs;
  return {manager,
          {{preferences, "default", glue::call_with_keywords(preferences, py::tuple(), defaults)},
           {manager, "on_l2cap_connection_parameter_update_request",
            glue::stateful_function<&patched_on_param_update>(
                py::make_tuple(central, response_type, accepted, rejected, update_command_type),
                "patched_on_param_update")}}};
}

}  // namespace

const Correction kConnectionParams{"_patch_bumble_connection_params",
                                   "Default connection parameters as the sensors want them; update requests accepted "
                                   "and carried out 0.3 s later.",
                                   "_sensor_sdk_param_update_patched", &prepare};

}  // namespace sensor::gavrin
