// The host-mode client asks for a larger ATT MTU after each connect (at 23, long
// sensor responses are cut short), and waits before each service discovery (some
// sensor firmware leaves ATT requests unanswered right after the link comes up).
#include "core/ble_backend/dongle_detection.hpp"
#include "corrections.hpp"
#include "host_text.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/sdk_log.hpp"

namespace sensor::gavrin {

namespace {

using core::ble_backend::kBackendLogTag;

// The MTU requested after connect, and only when the connection's current att_mtu is lower.
constexpr int kTargetMtu = 247;
constexpr double kDiscoveryPause = 0.4;

// Works with any att_mtu value that compares with an int. A result of -1 signals a raised
// comparison error, which is rethrown.
bool below_target(py::handle mtu) {
  const int result = PyObject_RichCompareBool(mtu.ptr(), py::int_(kTargetMtu).ptr(), Py_LT);
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

glue::Coro connect_then_exchange_mtu(py::object orig_connect, glue::PassedArguments passed) {
  // The original connect's result is dropped; the coroutine ends with None.
  co_await glue::call_with_keywords(orig_connect, passed.positional, passed.keywords);
  const py::object client = passed.positional[0];
  // A failed or absent exchange is logged as a warning. The connect itself still counts as
  // completed.
  try {
    const py::object peer = glue::attribute_or_none(client, "_peer");
    const py::object connection = glue::attribute_or_none(client, "_connection");
    // No request is made unless the client has both _peer and _connection and the current MTU is
    // below 247.
    if (!peer.is_none() && !connection.is_none() && below_target(connection.attr("att_mtu"))) {
      co_await glue::call_method(peer, "request_mtu", kTargetMtu);
    }
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    sdklog::warning(kBackendLogTag, "bumble MTU exchange failed: " + error_text(error));
  }
  co_return py::none();
}

py::object patched_connect(PyObject* orig_connect, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return glue::wrapping_call(&connect_then_exchange_mtu, orig_connect, args, nargs, kwnames, "patched_connect");
}

glue::Coro pause_then_discover(py::object orig_get_services, glue::PassedArguments passed) {
  // The pause comes before every get_services call, not only the first.
  co_await glue::call(glue::import_module("asyncio").attr("sleep"), kDiscoveryPause);
  // Returns whatever the original discovery returns.
  co_return co_await glue::call_with_keywords(orig_get_services, passed.positional, passed.keywords);
}

py::object patched_get_services(PyObject* orig_get_services, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return glue::wrapping_call(&pause_then_discover, orig_get_services, args, nargs, kwnames, "patched_get_services");
}

// Imports asyncio up front so that a missing module fails while the correction is being prepared.
// The Patch pairs the client class with the replacements for connect and get_services, each of
// which holds its original.
Patch prepare() {
  glue::import_module("asyncio");
  const py::object client = glue::import_module("sensor.ziziv_bumble.client").attr("ZizivClientBumble");
  return {client,
          {{client, "connect", glue::stateful_function<&patched_connect>(client.attr("connect"), "patched_connect")},
           {client, "get_services",
            glue::stateful_function<&patched_get_services>(client.attr("get_services"), "patched_get_services")}}};
}

}  // namespace

// Records the module attribute name that install_corrections calls, the description, the marker
// attribute name and the prepare step.
const Correction kClientConnect{"_patch_bumble_client_connect",
                                "Host-mode clients ask for an ATT MTU of 247 after connecting and pause 0.4 s before "
                                "each service discovery.",
                                "_sensor_sdk_mtu_patched", &prepare};

}  // namespace sensor::gavrin
