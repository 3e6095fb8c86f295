#include "notifications.hpp"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/wall_clock.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/sdk_log.hpp"

namespace sensor::zentor {

namespace {

using core::device_link::Source;
using SteadyClock = std::chrono::steady_clock;

// Callback errors: the first at once, then one line per interval.
void report_callback_error(ZentorState& state, const std::string& what) {
  static std::mutex mutex;
  static core::DropReport report{std::chrono::seconds(5)};
  state.callback_errors.fetch_add(1, std::memory_order_relaxed);
  std::uint64_t due = 0;
  {
    std::lock_guard lock(mutex);
    due = report.note_drop(SteadyClock::now());
  }
  if (due > 0) sdklog::error(kTag, "Notification handling failed (" + std::to_string(due) + " times): " + what);
}

constinit glue::Name g_flush_period{"RECORDING_FLUSH_PERIOD"};

template <typename Body>
void guarded_callback(const std::weak_ptr<ZentorState>& weak, Body&& body) {
  const StatePtr state = weak.lock();
  if (!state) return;
  try {
    body(*state);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    report_callback_error(*state, py::str(error.value()).cast<std::string>());
  } catch (const std::exception& error) {
    report_callback_error(*state, error.what());
  }
}

void complete_all(ZentorState& state, std::vector<core::device_link::Delivery> deliveries) {
  for (auto& delivery : deliveries) deliver_response(state, std::move(delivery));
  report_late_answers(state);
}

void report_raw_drops(const ZentorState& state, std::uint64_t count) {
  if (count == 0) return;
  sdklog::warning(kTag, "Raw queue full, dropped " + std::to_string(count) + " notifications for " + state.mac);
}

void push_raw(ZentorState& state, const py::bytes& payload, std::span<const std::uint8_t> bytes) {
  // Held here: a put through Python may replace the target meanwhile.
  const glue::DataPathQueuePtr raw = state.raw;
  if (!raw) return;
  if (!raw->put_nowait_bytes(bytes, payload)) {
    report_raw_drops(state, state.raw_drops.note_drop(SteadyClock::now()));
  } else if (state.raw_drops.unreported()) {
    // The rest of a run of drops, said once the queue takes notifications again.
    report_raw_drops(state, state.raw_drops.take_due(SteadyClock::now()));
  }
}

// A notification between its record and its queueing while the GIL may be given up (GIL).
class Unqueued {
 public:
  explicit Unqueued(ZentorState& state) : state_(state) { ++state_.unqueued_notifications; }
  ~Unqueued() { --state_.unqueued_notifications; }
  Unqueued(const Unqueued&) = delete;
  Unqueued& operator=(const Unqueued&) = delete;

 private:
  ZentorState& state_;
};

void on_data(ZentorState& state, py::handle data) {
  // The copy that every consumer shares: the raw queue wants bytes.
  const py::bytes payload = bytes_of(data);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(payload.ptr())),
                                            static_cast<std::size_t>(PyBytes_GET_SIZE(payload.ptr())));
  const auto recorder = state.recorder();
  std::optional<std::uint64_t> recorded_at;
  std::optional<Unqueued> unqueued;  // only while it may give the GIL up: most notifications never do
  if (recorder) {
    const auto period = std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(module_seconds(g_flush_period)));
    const std::uint64_t ts = core::record_time_ms();
    // Most notifications only join the writer's buffer: giving the GIL up and
    // getting it back for each would cost more than the copy.
    recorded_at = recorder->record_data_buffered(bytes, ts, SteadyClock::now(), period);
    if (!recorded_at) {
      unqueued.emplace(state);
      glue::ReleasedGil released;  // the writer reaches the file, or waits for another thread
      recorded_at = recorder->record_data(bytes, ts, SteadyClock::now(), period);
    }
  }
  if (state.universal.load(std::memory_order_relaxed)) {
    std::vector<core::device_link::Delivery> deliveries = state.channel.feed(Source::Data, bytes);
    if (!deliveries.empty() && !unqueued) unqueued.emplace(state);  // a completion may run Python code
    complete_all(state, std::move(deliveries));
  }
  // A stream that started while this one was written (the GIL given up) began after it in the recording: it
  // belongs to no stream, and its decoder dropped what came before.
  if (recorded_at && recorder->precedes_stream_start(*recorded_at)) return;
  push_raw(state, payload, bytes);
}

void on_command(ZentorState& state, py::handle data) {
  const py::bytes payload = bytes_of(data);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(payload.ptr())),
                                            static_cast<std::size_t>(PyBytes_GET_SIZE(payload.ptr())));
  complete_all(state, state.channel.feed(Source::Command, bytes));
}

}  // namespace

py::object make_data_callback(const StatePtr& state) {
  return py::cpp_function([weak = std::weak_ptr<ZentorState>(state)](py::handle, py::handle data) {
    guarded_callback(weak, [&](ZentorState& held) { on_data(held, data); });
  });
}

py::object make_command_callback(const StatePtr& state) {
  return py::cpp_function([weak = std::weak_ptr<ZentorState>(state)](py::handle, py::handle data) {
    guarded_callback(weak, [&](ZentorState& held) { on_command(held, data); });
  });
}

py::object make_disconnected_callback(const StatePtr& state) {
  return py::cpp_function([weak = std::weak_ptr<ZentorState>(state)](py::object client) {
    guarded_callback(weak, [&](ZentorState& held) { end_link(held, client, "link lost"); });
  });
}

void end_link(ZentorState& state, const py::object& client, const char* reason) {
  const core::device_link::LinkLifecycle::End end = state.link.end();
  if (!end.first) return;
  if (const auto ticket = state.channel.fail_outstanding()) {
    state.note_failure();
    fail_command(state, *ticket, reason);
  }
  state.close_recorder();
  report_raw_drops(state, state.raw_drops.take_pending());
  if (!end.report) return;
  const py::object callback = state.on_disconnect;
  if (callback.is_none()) return;
  sdklog::info(kTag, "Link to " + state.mac + " ended");
  glue::call(callback, client);
}

}  // namespace sensor::zentor
