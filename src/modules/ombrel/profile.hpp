// The profile Ombrel: the application's handle on one sensor. Its state and
// switches live in C++ atomics (core/profile/switches.hpp), read and written
// without a lock from application threads, "Dorvalt result", the SDK loop and
// the callback threads; every Python value it holds (identity, callbacks, the
// proxy, device information) is a plain attribute of the instance dict, so the
// garbage collector sees what the profile holds.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/profile/commands.hpp"
#include "core/profile/operation_plan.hpp"
#include "core/profile/sensor_profile.hpp"
#include "core/sdk_end.hpp"
#include "modules/callback_pool/callback_pool.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/name.hpp"

namespace sensor::ombrel {

namespace py = pybind11;
using callbacks::CallbackPool;
using core::profile::ConnectionState;
using core::profile::kCommandSeconds;
using core::profile::OperationPlan;
using core::profile::SensorProfile;
using core::profile::Switches;

inline constexpr const char* kTag = "Ombrel";

struct ProfileState {
  SensorProfile sensor;
  std::unique_ptr<CallbackPool> callbacks;  // power and error callbacks
  std::unique_ptr<CallbackPool> records;    // data callbacks, one at a time in arrival order
};

struct ProfileObject {
  PyObject_HEAD PyObject* dict;
  PyObject* weakrefs;
  ProfileState* state;
};

ProfileState& state_of(PyObject* self);
SensorProfile& sensor_of(PyObject* self);
Switches& switches_of(PyObject* self);

// A plain attribute of the instance dict: a new reference, None when absent. The GIL is held.
py::object field(PyObject* self, const char* name);
py::object field(PyObject* self, glue::Name& name);  // a field read for every record
void set_field(PyObject* self, const char* name, py::handle value);
// The MAC as the log lines show it.
std::string mac_text(PyObject* self);

// Construction from the four kinds of identity (identity.cpp).
void fill_identity(PyObject* self, py::handle device, py::handle adv, py::handle mac, py::handle serialized);

// The intake (intake.cpp).
void on_message(PyObject* self, py::handle message);
// A record's or a reply's "stream" tag.
core::profile::StreamTag stream_tag(py::handle tag);
// onErrorCallback(profile, text) on the profile's callback threads. The GIL is held.
void report_error(PyObject* self, py::handle text);
// Stores `next` and reports a change to the state callback on the calling thread.
void set_state(PyObject* self, ConnectionState next);
// Connecting -> Ready or Disconnected unless the worker reported another state meanwhile; a change is reported.
void settle_connecting(PyObject* self, bool connected);
py::object state_member(ConnectionState state);
// A value of the worker's that the profile cannot take is dropped with a warning: the message's or reply's
// type, and why (with shown(value), its repr cut short).
void warn_dropped(PyObject* self, std::string_view type, const std::string& why);
std::string shown(py::handle value);
// A battery level the worker reported: an int from 0 to 100, or -1 for a message without one (a null
// handle); none for any other value.
std::optional<std::int64_t> reported_level(py::handle value);

// The command channel (commands.cpp).
py::dict command_map(const core::profile::CommandContents& contents);
py::dict command_map(core::profile::Command command);
py::object send_sync(PyObject* self, py::handle cmd, double timeout);
glue::Coro send_async(py::object self, py::object cmd, double timeout);
double connect_timeout();
// A reply's field, or `fallback` when the reply is empty or lacks it.
py::object reply_field(py::handle reply, const char* name, py::handle fallback);
bool empty_reply(py::handle reply);
// The reply's "success" as sent, False for an empty reply or a missing key.
py::object success_of(py::handle reply);
// success_of(reply) for the operation `operation` of the profile; a reply that came and says the operation failed
// is warned of as the application's own failure, with the worker's reason. One that never came is the proxy's to log.
py::object outcome_of(PyObject* self, std::string_view operation, py::handle reply);

// Why this process's SDK no longer serves calls, if it does not; and the text answer that says so (operation.cpp).
std::optional<core::SdkEnd> sdk_end();
py::str refusal_text(core::SdkEnd end);

// How a public form runs its coroutine through the SDK loop's bridge (operation.cpp).
using CoroFactory = glue::Coro (*)(py::object self, py::tuple arguments);
// The blocking form's value, or the awaitable form's coroutine.
py::object run_operation(PyObject* self, bool awaitable, OperationPlan operation, CoroFactory make,
                         py::tuple arguments = py::tuple());

// Connect and disconnect (connection.cpp).
py::object disconnect(PyObject* self, bool awaitable);
// The stream's stop without the public guard, as a disconnect uses it; its count line names `operation`, the call
// that stops (streaming.cpp).
glue::Coro stop_stream(py::object self, std::string operation);
// A setParam's reply that says the worker ended the stream (its restart failed), naming it and its records as a
// stop's reply does: the profile closes that stream as a stop would, and onErrorCallback hears why (streaming.cpp).
glue::Coro close_ended_stream(py::object self, py::object reply, double began);
// Seconds on the steady clock, which the stream's waits count on.
double steady_seconds();

// The release (release.cpp).
void destroy(PyObject* self);
void finalise(PyObject* self);

// Each part's rows of the method table, declared beside their bodies.
void add_identity_methods(std::vector<PyMethodDef>& table);
void add_commands_methods(std::vector<PyMethodDef>& table);
void add_intake_methods(std::vector<PyMethodDef>& table);
void add_connection_methods(std::vector<PyMethodDef>& table);
void add_streaming_methods(std::vector<PyMethodDef>& table);
void add_device_info_methods(std::vector<PyMethodDef>& table);
void add_parameters_methods(std::vector<PyMethodDef>& table);
void add_release_methods(std::vector<PyMethodDef>& table);

void add_profile_type(py::module_& module);

}  // namespace sensor::ombrel
