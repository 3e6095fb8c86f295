// The host stack waits for the answer of an HCI command, and for the response to
// an ATT request, on one future per host or client. A wait that is cancelled (a
// call given up, a time-out, the shutdown) leaves that future cancelled until the
// waiter's next turn lets go of it; an answer or a lost transport in between sets
// it all the same, and the error escapes into the packet handler, which prints
// its traceback. Such an answer has nobody left to go to: it is dropped, and the
// waiter's own end frees the command slot.
#include "corrections.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"

namespace sensor::gavrin {

namespace {

// Whether `owner` waits for an answer on a future that is done already: its waiter gave up.
bool wait_given_up(py::handle owner) {
  const py::object pending = glue::attribute_or_none(owner, "pending_response");
  return !pending.is_none() && glue::truth(glue::call_method(pending, "done"));
}

py::object pass_on(py::handle original, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* result = glue::vectorcall_parking(original.ptr(), args, nargs, kwnames);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// Host.on_command_processed(self, event): the answer of the command waited for.
py::object patched_on_command_processed(PyObject* original, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  const py::object host = glue::instance_of(args, nargs, "patched_on_command_processed");
  if (wait_given_up(host)) return py::none();
  return pass_on(original, args, nargs, kwnames);
}

// Host.on_transport_lost(self): the stack's own steps, but for the failure of a wait that has ended.
py::object patched_on_transport_lost(PyObject* original, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const py::object host = glue::instance_of(args, nargs, "patched_on_transport_lost");
  if (!wait_given_up(host)) return pass_on(original, args, nargs, kwnames);
  const py::object pending = host.attr("pending_response");
  host.attr("pending_response") = py::none();
  py::object result;
  try {
    result = pass_on(original, args, nargs, kwnames);
  } catch (py::error_already_set&) {
    host.attr("pending_response") = pending;
    throw;
  }
  host.attr("pending_response") = pending;
  return result;
}

// State: (the stack's Client.on_gatt_pdu, the ATT response op codes).
py::object patched_on_gatt_pdu(PyObject* state_object, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto state = py::reinterpret_borrow<py::tuple>(state_object);
  const py::object client = glue::instance_of(args, nargs, "patched_on_gatt_pdu");
  if (nargs == 2 && wait_given_up(client)) {
    const int response = PySequence_Contains(state[1].ptr(), glue::get_attribute(args[1], "op_code").ptr());
    if (response < 0) throw py::error_already_set();
    if (response == 1) return py::none();
  }
  return pass_on(state[0], args, nargs, kwnames);
}

Patch prepare() {
  const py::object host = glue::import_module("bumble.host").attr("Host");
  const py::object client = glue::import_module("bumble.gatt_client").attr("Client");
  const py::object responses = glue::import_module("bumble.att").attr("ATT_RESPONSES");
  return {host,
          {{host, "on_command_processed",
            glue::stateful_function<&patched_on_command_processed>(host.attr("on_command_processed"),
                                                                   "patched_on_command_processed")},
           {host, "on_transport_lost",
            glue::stateful_function<&patched_on_transport_lost>(host.attr("on_transport_lost"),
                                                                "patched_on_transport_lost")},
           {client, "on_gatt_pdu",
            glue::stateful_function<&patched_on_gatt_pdu>(py::make_tuple(client.attr("on_gatt_pdu"), responses),
                                                          "patched_on_gatt_pdu")}}};
}

}  // namespace

const Correction kLateAnswers{"_patch_bumble_late_answers",
                              "Answers of the host stack's commands and requests that come after their wait was "
                              "given up are dropped instead of failing in the packet handler.",
                              "_sensor_sdk_late_answers_patched", &prepare};

}  // namespace sensor::gavrin
