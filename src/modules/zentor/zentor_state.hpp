// The state of one Zentor: C++ values that the notification threads, the
// shared loop and the callers' loops share (atomics, the command channel, the
// recorder), and the Python objects of the connection, touched with the GIL
// only. Coroutines and callbacks hold it through shared_ptr / weak_ptr.
#pragma once

#include <pybind11/pybind11.h>

#include "pyglue/name.hpp"

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>

#include "core/device_link/command_channel.hpp"
#include "core/device_link/link_lifecycle.hpp"
#include "core/device_link/notification_recorder.hpp"
#include "core/device_link/raw_drop_report.hpp"
#include "modules/zentor/zentor_api.hpp"
#include "pyglue/loop_hub.hpp"

namespace sensor::zentor {

namespace py = pybind11;

inline constexpr const char* kTag = "Zentor";

struct ZentorState {
  // Given at construction.
  py::object device, cmd_uuid, data_uuid, cmd_loop, zentor_loop, chip, client_kwargs;
  bool is_rfstar = false;

  // The connection (GIL).
  py::object client = py::none();
  py::object cmd_char, data_char;
  py::object command_lock;     // asyncio.Lock on the shared loop, made at first use
  glue::DataPathQueuePtr raw;  // where data notifications go; none before connect or start_streaming
  py::object on_disconnect = py::none();
  std::shared_ptr<glue::LoopHub> hub;  // of the shared loop
  bool write_with_response = true;
  std::string mac;  // from the hello; empty before
  // Notifications recorded but not yet queued that gave the GIL up meanwhile: a CONFIG record written now would
  // sit after them in the recording while the decoder still gets them after its configuration (GIL).
  int unqueued_notifications = 0;

  // Shared by every thread.
  core::device_link::CommandChannel channel;
  core::device_link::RawDropReport raw_drops;
  std::atomic<bool> universal{false};
  core::device_link::LinkLifecycle link;
  // time.time() of the last failed command (NaN: none); shared, so that a watch of a lost link reads it after the
  // object has gone.
  std::shared_ptr<std::atomic<double>> last_failure = std::make_shared<std::atomic<double>>(NAN);
  std::atomic<std::uint64_t> callback_errors{0};

  // Set on the shared loop, read by notification threads.
  std::shared_ptr<core::device_link::NotificationRecorder> recorder() const;
  void set_recorder(std::shared_ptr<core::device_link::NotificationRecorder> recorder);
  void close_recorder();

  void note_failure();

  // Python references for the collector (GIL).
  template <typename Visit>
  int visit_references(Visit&& visit) {
    for (py::object* field : {&device, &cmd_uuid, &data_uuid, &cmd_loop, &zentor_loop, &chip, &client_kwargs, &client,
                              &cmd_char, &data_char, &command_lock, &on_disconnect}) {
      if (int result = visit(field->ptr())) return result;
    }
    return raw ? raw->visit_references(visit) : 0;
  }
  void clear_references();

 private:
  mutable std::mutex recorder_mutex_;
  std::shared_ptr<core::device_link::NotificationRecorder> recorder_;
};

using StatePtr = std::shared_ptr<ZentorState>;

// A copy of any bytes-like object (bytearray from bleak) as bytes.
py::bytes bytes_of(py::handle data);

// A module-level time constant (seconds), read at each use so tests can shorten it; by a glue::Name where it is
// read for every notification.
double module_seconds(const char* name);
double module_seconds(glue::Name& name);

// Completes the command of `ticket` on the shared loop: with the response, or
// with ZentorLinkError(text).
void deliver_response(ZentorState& state, core::device_link::Delivery delivery);
void fail_command(ZentorState& state, std::uint64_t ticket, std::string text);
// Logs each answer that came after its command was given up, which the channel set aside.
void report_late_answers(ZentorState& state);

}  // namespace sensor::zentor
