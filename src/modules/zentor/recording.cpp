#include "recording.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>

#include "core/recording/record_writer.hpp"
#include "core/wall_clock.hpp"
#include "core/device_link/recording_name.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/exit_hook.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/sdk_log.hpp"

namespace sensor::zentor {

namespace {

using core::device_link::NotificationRecorder;

constexpr double kShortestFlushPeriod = 0.01;
// A start or a configuration that finds the writer busy (or a notification not yet queued) this many times in a
// row waits for it instead: the recording may then place it a notification early or late.
constexpr int kPlacedTries = 8;

core::device_link::RecorderRegistry& registry() {
  static auto* recorders = new core::device_link::RecorderRegistry;  // outlives every module object
  return *recorders;
}

std::chrono::steady_clock::duration flush_period() {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(module_seconds("RECORDING_FLUSH_PERIOD")));
}

// While the recording is open, a flush at least every period on the shared
// loop, so that a quiet link loses nothing buffered.
void arm_flush_timer(const StatePtr& state, const std::shared_ptr<NotificationRecorder>& recorder) {
  // A period of zero or less would re-arm the timer without end.
  const double period = std::max(kShortestFlushPeriod, module_seconds("RECORDING_FLUSH_PERIOD"));
  py::cpp_function tick(
      [weak_state = std::weak_ptr<ZentorState>(state), weak = std::weak_ptr<NotificationRecorder>(recorder)]() {
        const auto held = weak.lock();
        const auto held_state = weak_state.lock();
        if (!held || !held_state || held->closed()) return;
        try {
          const auto period_now = flush_period();
          {
            glue::ReleasedGil released;
            held->flush_if_due(std::chrono::steady_clock::now(), period_now);
          }
          arm_flush_timer(held_state, held);
        } catch (py::error_already_set& error) {
          if (!error.matches(PyExc_Exception)) throw;
          sdklog::error(kTag, "Recording flush failed: " + py::str(error.value()).cast<std::string>());
        }
      });
  glue::call_method(state->zentor_loop, "call_later", period, tick);
}

py::object close_all_recordings() {
  std::size_t closed = 0;
  {
    glue::ReleasedGil released;
    closed = registry().close_all();
  }
  return py::int_(closed);
}

}  // namespace

void open_recording(const StatePtr& state, const std::string& address) {
  const std::string directory =
      glue::call(glue::import_module("sensor.ketril").attr("Ketril").attr("get_log_dir")).cast<std::string>();
  const std::string stem = core::device_link::recording_stem(state->mac.empty() ? address : state->mac);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  core::device_link::OpenedRecording opened;
  std::shared_ptr<NotificationRecorder> recorder;
  {
    glue::ReleasedGil released;
    opened = core::device_link::open_new_recording(directory, stem, local);
    if (opened.sink) {
      auto writer = std::make_unique<core::recording::RecordWriter>(std::move(opened.sink), opened.path,
                                                                    core::recording::kDefaultFlushInterval,
                                                                    &sdklog::sink(), core::record_time_ms());
      recorder = std::make_shared<NotificationRecorder>(std::move(writer), std::chrono::steady_clock::now());
    }
  }
  if (!recorder) {
    sdklog::error(kTag, "Recording for " + stem + " is off: " + opened.failure);
    return;
  }
  // Before any notification: the streams of this recording are marked, and none runs yet.
  {
    glue::ReleasedGil released;
    recorder->record_stream_mark({core::recording::StreamEvent::Marked}, core::record_time_ms());
  }
  registry().add(recorder);
  state->set_recorder(recorder);
  sdklog::info(kTag, "Recording to " + opened.path);
  arm_flush_timer(state, recorder);
}

void write_bin_config(ZentorState& state, py::handle config) {
  using Placed = core::device_link::NotificationRecorder::Placed;
  const auto recorder = state.recorder();
  const py::bytes payload = glue::call(glue::import_module("sensor.quillet").attr("encode_bin_config"), config);
  if (!recorder || recorder->closed()) return;
  const std::string bytes = payload.cast<std::string>();
  const std::span<const std::uint8_t> record(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  const std::uint64_t ts = core::record_time_ms();
  // The caller's decoder takes the configuration after what is queued when this returns: the record goes in
  // with the GIL held since, and after every notification recorded before it has been queued.
  for (int tries = 0; tries < kPlacedTries; ++tries) {
    if (state.unqueued_notifications == 0 && recorder->place_config(record, ts) != Placed::Busy) return;
    glue::without_gil([&] { recorder->flush(); });  // the writer's other user, or a notification, goes on meanwhile
  }
  glue::ReleasedGil released;
  recorder->record_config(record, ts);
}

void mark_stream(ZentorState& state, const core::recording::StreamMark& mark) {
  using Placed = core::device_link::NotificationRecorder::Placed;
  const auto recorder = state.recorder();
  if (!recorder || recorder->closed()) return;
  const std::uint64_t ts = core::record_time_ms();
  if (mark.event != core::recording::StreamEvent::Start) {
    glue::ReleasedGil released;
    recorder->record_stream_mark(mark, ts);
    return;
  }
  for (int tries = 0; tries < kPlacedTries; ++tries) {
    if (recorder->record_stream_start(mark.switches, ts, false) != Placed::Busy) return;
    glue::without_gil([&] { recorder->flush(); });  // waits for the writer's other user, and makes room
  }
  glue::ReleasedGil released;
  recorder->record_stream_start(mark.switches, ts, true);
}

void add_recording_functions(py::module_& module) {
  glue::def_function<&close_all_recordings>(module, "close_all_recordings",
                                            "Closes every recording still open in this process; how many were.");
  // The worker may end without closing its devices: their recordings end complete.
  glue::at_exit(glue::ExitPhase::CloseThreads, [] {
    glue::ReleasedGil released;
    registry().close_all();
  });
}

}  // namespace sensor::zentor
