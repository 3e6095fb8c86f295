/*
 * Thin wrappers over the velmora API table and over methods of zentor and backend objects. Each
 * table call gets raw pointers and gives back either a result, which is taken as a new reference,
 * or null, which raises the Python error it left set.
 */
#include "device_calls.hpp"

#include "modules/velmora/velmora_api.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"

namespace sensor::tarnik {

namespace {

const velmora::VelmoraApi& velmora_table() { return velmora::velmora_api(); }

// What a call of the table returned: its result, or its error raised.
py::object velmora_result(PyObject* result) {
  // A null result means the call failed with a Python error set; error_already_set fetches that
  // error.
  if (result == nullptr) throw py::error_already_set();
  // The result is stolen, not borrowed, so the returned object owns the reference the table gave.
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace

bool context_initialised(py::handle context) {
  // The result goes through Python truth, so any truthy object means initialised.
  return glue::truth(velmora_result(velmora_table().has_init(context.ptr())));
}

py::object turn_stream(py::handle context, bool on) {
  return velmora_result(velmora_table().switch_stream(context.ptr(), on));
}

py::object switch_for_user(py::handle context, bool start) {
  return velmora_result(velmora_table().switch_for_user(context.ptr(), start));
}

py::object restart_with_switches(py::handle context, bool resubscribe) {
  // The bool object is a temporary that lives to the end of the full expression, through the table
  // call.
  return velmora_result(velmora_table().restart_with_switches(context.ptr(), py::bool_(resubscribe).ptr()));
}

py::object replay_config_fault(py::handle context, py::handle config) {
  return velmora_result(velmora_table().replay_config_fault(context.ptr(), config.ptr()));
}

void load_replay_config(py::handle context, py::handle config) {
  // The result is discarded, but a null one still raises.
  velmora_result(velmora_table().load_replay_config(context.ptr(), config.ptr()));
}

void begin_replayed_stream(py::handle context, py::handle budget, py::handle switches) {
  velmora_result(velmora_table().begin_replayed_stream(context.ptr(), budget.ptr(), switches.ptr()));
}

void end_replayed_stream(py::handle context) { velmora_result(velmora_table().end_replayed_stream(context.ptr())); }

py::object ask_intake_drain(py::handle context) {
  return velmora_result(velmora_table().ask_intake_drain(context.ptr()));
}

bool intake_drained(py::handle context, py::handle ticket) {
  return glue::truth(velmora_result(velmora_table().intake_drained(context.ptr(), ticket.ptr())));
}

py::object unfit_layout(py::handle context) { return velmora_result(velmora_table().unfit_layout(context.ptr())); }

// This asks the table's queue_size about `raw`.
py::object queued_payloads(py::handle raw) { return velmora_result(velmora_table().queue_size(raw.ptr())); }

py::object battery_level(py::handle zentor) { return glue::call_method(zentor, "get_battery_level"); }

py::object close_link(py::handle zentor) { return glue::call_method(zentor, "disconnect"); }

py::object set_mode(py::handle zentor, py::handle mode) { return glue::call_method(zentor, "set_kordil_mode", mode); }

py::object set_app_control(py::handle zentor, py::handle open, py::handle close, py::handle stop) {
  return glue::call_method(zentor, "set_kordil_app_control", open, close, stop);
}

py::object allocate_dongle(py::handle backend) { return glue::call_method(backend, "allocate"); }

void release_dongle_spec(py::handle backend, py::handle spec) { glue::call_method(backend, "release", spec); }

py::object dongle_kwargs(py::handle backend, py::handle spec, DongleUse use) {
  // Scan picks `scanner_kwargs`; any other use picks `client_kwargs`.
  return glue::call_method(backend, use == DongleUse::Scan ? "scanner_kwargs" : "client_kwargs", spec);
}

}  // namespace sensor::tarnik
