/*
 * Implements ZentorState's recorder access under its mutex, the recorder close, the failure time
 * and the reference clearing, plus helpers that complete or fail commands through the hub and log
 * late answers.
 */
#include "zentor_state.hpp"

#include "core/device_link/failure_text.hpp"
#include "core/wall_clock.hpp"
#include "errors.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/imported.hpp"
#include "pyglue/sdk_log.hpp"

namespace sensor::zentor {

// Returns a copy of the shared pointer, so a caller keeps the recorder alive even if set_recorder
// replaces it meanwhile.
std::shared_ptr<core::device_link::NotificationRecorder> ZentorState::recorder() const {
  std::lock_guard lock(recorder_mutex_);
  return recorder_;
}

void ZentorState::set_recorder(std::shared_ptr<core::device_link::NotificationRecorder> recorder) {
  std::lock_guard lock(recorder_mutex_);
  recorder_ = std::move(recorder);
}

void ZentorState::close_recorder() {
  // The copy lets the close run without the mutex held and with the GIL released; recorder_ stays
  // set, so later readers find a closed recorder rather than none.
  const auto held = recorder();
  if (!held) return;
  glue::ReleasedGil released;  // the close writes the file
  held->close();
}

void ZentorState::note_failure() { last_failure->store(core::wall_clock_seconds(), std::memory_order_relaxed); }

// Fields become None rather than null, so getters such as client still return an object after a
// collection has cleared them.
void ZentorState::clear_references() {
  for (py::object* field : {&device, &cmd_uuid, &data_uuid, &cmd_loop, &zentor_loop, &chip, &client_kwargs, &client,
                            &cmd_char, &data_char, &command_lock, &on_disconnect}) {
    *field = py::none();
  }
  raw.reset();
}

py::bytes bytes_of(py::handle data) {
  PyObject* copy = PyBytes_FromObject(data.ptr());
  if (copy == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(copy);
}

namespace {

constinit glue::Imported g_module{"sensor.zentor"};

}  // namespace

// Read at each use: applications may change the module's time constants.
double module_seconds(const char* name) { return g_module.get().attr(name).cast<double>(); }
double module_seconds(glue::Name& name) { return glue::get_attribute(g_module.get(), name).cast<double>(); }

void deliver_response(ZentorState& state, core::device_link::Delivery delivery) {
  if (!state.hub) return;
  // The completion moves into a shared_ptr so the copyable callback can own it; the bytes are
  // built only when the hub runs the callback.
  auto completion = std::make_shared<core::device_link::Completion>(std::move(delivery.completion));
  state.hub->complete(delivery.ticket, [completion]() -> py::object {
    const auto& data = completion->data;
    return py::make_tuple(completion->status,
                          py::bytes(reinterpret_cast<const char*>(data.data()), static_cast<py::ssize_t>(data.size())));
  });
}

void fail_command(ZentorState& state, std::uint64_t ticket, std::string text) {
  if (!state.hub) return;
  state.hub->complete(
      ticket, [text = std::move(text)]() -> py::object { glue::raise_error(error_class(ErrorKind::Link), text); });
}

void report_late_answers(ZentorState& state) {
  for (const core::device_link::LateAnswer& late : state.channel.take_late()) {
    sdklog::warning(kTag,
                    core::device_link::late_answer_text(core::device_protocol::op_name(late.op), late.seq, state.mac));
  }
}

}  // namespace sensor::zentor
