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

#include "callback_pool.hpp"
#include "core/profile/switches.hpp"
#include "pyglue/coroutine.hpp"

namespace sensor::ombrel {

namespace py = pybind11;
using core::profile::ConnectionState;
using core::profile::Guard;
using core::profile::Switches;

inline constexpr const char* kTag = "Ombrel";
inline constexpr double kCommandSeconds = 10.0;
inline constexpr double kInitSeconds = 20.0;
inline constexpr double kBumbleConnectSeconds = 25.0;
// A stop and a disconnect in one bridge call: both command limits and a margin.
inline constexpr double kStreamingDisconnectSeconds = 21.0;

struct ProfileState {
  std::shared_ptr<Switches> switches = std::make_shared<Switches>();
  std::unique_ptr<CallbackPool> callbacks;  // power and error callbacks
  std::unique_ptr<CallbackPool> records;    // data callbacks, one at a time in arrival order
  // The records of the stream started last that reached the data callback (or
  // were dropped on the way): a stop waits for as many as the worker sent.
  // Replaced by each start; the GIL guards the pointer.
  std::shared_ptr<core::DeliveryCount> stream_records = std::make_shared<core::DeliveryCount>();
};

struct ProfileObject {
  PyObject_HEAD PyObject* dict;
  PyObject* weakrefs;
  ProfileState* state;
};

ProfileState& state_of(PyObject* self);
Switches& switches_of(PyObject* self);

// A plain attribute of the instance dict: a new reference, None when absent. The GIL is held.
py::object field(PyObject* self, const char* name);
void set_field(PyObject* self, const char* name, py::handle value);
// The MAC as the log lines show it.
std::string mac_text(PyObject* self);

// Construction from the four kinds of identity (identity.cpp).
void fill_identity(PyObject* self, py::handle device, py::handle adv, py::handle mac, py::handle serialized);

// The intake (intake.cpp).
void on_message(PyObject* self, py::handle message);
// Whether a record's or a reply's "stream" tag names the stream of `epoch`.
bool is_stream(py::handle tag, std::uint64_t epoch);
// Stores `next` and reports a change to the state callback on the calling thread.
void set_state(PyObject* self, ConnectionState next);
// Connecting -> `next` unless the worker reported another state meanwhile; a change is reported.
void settle_connecting(PyObject* self, ConnectionState next);
py::object state_member(ConnectionState state);

// The command channel (commands.cpp).
py::object send_sync(PyObject* self, py::handle cmd, double timeout);
glue::Coro send_async(py::object self, py::object cmd, double timeout);
double connect_timeout();
// A reply's field, or `fallback` when the reply is empty or lacks it.
py::object reply_field(py::handle reply, const char* name, py::handle fallback);
bool empty_reply(py::handle reply);
// The reply's "success" as sent, False for an empty reply or a missing key.
py::object success_of(py::handle reply);

// How a public form runs its coroutine through the SDK loop's bridge (operation.cpp).
struct Operation {
  std::string name;        // the public member's own name, for its log lines
  std::string entry_line;  // the debug line on entry
  std::optional<Guard> guard;
  py::object refusal;        // returned at once while the guard is held
  std::string failure_line;  // the exception line when the bridge raises ("" for none)
  double bridge_seconds = kCommandSeconds;
};
using CoroFactory = glue::Coro (*)(py::object self, py::tuple arguments);
// An operation named "connect" or, awaitable, "asyncConnect", whose entry line is its name, " called: " and the MAC.
Operation plain_operation(PyObject* self, const char* operation, bool awaitable, double bridge_seconds);
// The blocking form's value, or the awaitable form's coroutine.
py::object run_operation(PyObject* self, bool awaitable, Operation operation, CoroFactory make,
                         py::tuple arguments = py::tuple());

// Connect and disconnect (connection.cpp).
py::object disconnect(PyObject* self, bool awaitable);
// The stream's stop without the public guard, as a disconnect uses it (streaming.cpp).
glue::Coro stop_stream(py::object self, py::tuple arguments);

// The release (release.cpp).
void destroy(PyObject* self);
void finalise(PyObject* self);

void add_profile_type(py::module_& module);

}  // namespace sensor::ombrel
