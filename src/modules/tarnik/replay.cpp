#include "replay.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/device_link/data_subscription.hpp"
#include "core/recording/byte_source.hpp"
#include "core/recording/recording_format.hpp"
#include "core/worker/loop_names.hpp"
#include "core/worker/replay_drain.hpp"
#include "core/worker/replay_feed.hpp"
#include "core/worker/replay_procedure.hpp"
#include "core/worker/replay_stream_check.hpp"
#include "core/worker/replay_reading.hpp"
#include "data_loop.hpp"
#include "device_calls.hpp"
#include "host.hpp"
#include "loop_threads.hpp"
#include "methods.hpp"
#include "modules/velmora/velmora_api.hpp"
#include "publish.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/host_calls.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/sdk_log.hpp"
#include "steps.hpp"
#include "worker_access.hpp"

namespace sensor::tarnik {

namespace {

namespace worker = core::worker;
namespace recording = core::recording;
using Clock = std::chrono::steady_clock;

double seconds_of(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Reads the recording with the GIL released around each system call only: the
// reader's buffer serves most records without one.
class ReleasingSource final : public recording::FdSource {
 public:
  using FdSource::FdSource;
  std::ptrdiff_t read_some(std::span<std::uint8_t> out) override {
    glue::ReleasedGil released;
    return FdSource::read_some(out);
  }
};

using OpenRecording = worker::OpenRecording<ReleasingSource>;

// The replay's own data loop, bound to its context: the records out as
// "drovik", decoder errors as "error", the intake started again after a
// failure, until the context is closed. It runs on the replay's own loop thread,
// so its wait for room in the record lane never holds the main loop.
// One replay: what its steps share across their waits.
struct Replay {
  Replay(py::object self, py::str mac)
      : self(std::move(self)), mac(std::move(mac)), outbound(worker_outbound(this->self)) {}

  bool stop_requested() const { return glue::truth(map_get(control, stop_key)); }
  bool paused() const { return glue::truth(map_get(control, paused_key)); }
  // The reading ends on a stop request or the worker's stop flag.
  worker::ReplaySignals signals() const {
    const bool stopped = stop_requested();
    return {outbound->exit_requested() || stopped, paused(), stopped};
  }

  py::object self;
  py::str mac;
  std::shared_ptr<Outbound> outbound;
  py::object context = py::none();
  py::object raw = py::none();
  py::dict control;
  // Read per record: made once, so that a look costs no new string and its hash.
  const py::str stop_key{"stop"};
  const py::str paused_key{"paused"};
  py::object data_loop = py::none();  // the loop of the thread MAC + "_replay_data", once started
  py::object data_thread = py::none();
  py::object data_task = py::none();               // the data loop's submission to it
  std::optional<worker::ReplayReading> reading;    // once the recording is open
  std::optional<std::string> unfit;                // once drained: why no package of a data type fitted
  core::worker::RecordedStreamCheck stream_check;  // whether the configuration in force names its data's kind
  // The records its data loop sent: the answer reports them, so that the application's side can wait for
  // those still on the data queue when the answer, which travels on the result queue, overtakes them; and those
  // its end dropped, which the application counts as lost.
  const std::shared_ptr<core::worker::StreamTally> published = std::make_shared<core::worker::StreamTally>();
};

// Starts the replay's loop thread and its data loop on it. The thread closes its loop once stopped: a loop
// dropped open is closed by the garbage collector, which may have closed its self-pipe first and then fails.
void start_data_loop(Replay& replay) {
  replay.data_loop = glue::call(host().new_event_loop);
  replay.data_thread = start_loop_thread(
      replay.data_loop, py::str(worker::loop_thread_name(worker::SensorLoop::Replay, text_of(replay.mac))), true);
  replay.data_task = submit(serve_context(
                                replay.outbound, replay.mac, replay.context, [] { return true; }, replay.published)
                                .named("Tarnik._replay_data_loop")
                                .to_python(),
                            replay.data_loop);
}

// The stream kind that the context decodes as its configuration says.
worker::StreamKind configured_kind(const py::object& context) {
  if (glue::truth(glue::get_attribute(context, "isUniversalStream"))) return worker::StreamKind::Universal;
  const std::int64_t flags = glue::host_int64(glue::get_attribute(context, "notifyDataFlag"), "notifyDataFlag");
  constexpr auto concat = static_cast<std::int64_t>(core::device_link::DataSubscription::DNF_CONCAT_BLE);
  return (flags & concat) != 0 ? worker::StreamKind::Concatenated : worker::StreamKind::Plain;
}

// Ends the replay when the configuration in force contradicts what its data show.
void refuse_contradiction(const std::optional<std::string>& contradiction) {
  if (contradiction) glue::raise_error(PyExc_ValueError, worker::replay_config_refusal(*contradiction));
}

// A CONFIG record: the configuration in force from here on. A record that
// does not decode is logged and the replay goes on without it; one that holds
// a value decoding cannot honour ends the replay, which answers with it.
void apply_config(Replay& replay, std::span<const std::uint8_t> payload) {
  const std::string name = text_of(replay.mac);
  py::object config = py::none();
  try {
    const py::bytes bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
    config = glue::call(glue::import_module("sensor.quillet").attr("decode_bin_config"), bytes);
    if (config.is_none()) glue::raise_error(PyExc_ValueError, "invalid bin config record");
  } catch (py::error_already_set& error) {
    glue::log_or_rethrow(error, kTag, worker::replay_log(worker::ReplayEvent::ConfigFailed, name));
  }
  if (!config.is_none()) {
    const py::object fault = replay_config_fault(replay.context, config);
    if (!fault.is_none()) glue::raise_error(PyExc_ValueError, worker::replay_config_refusal(text_of(fault)));
    std::optional<std::string> contradiction;  // of the data read under the configuration before
    try {
      load_replay_config(replay.context, config);
      // An init between a recording's streams left the live stream off.
      if (replay.reading->feed().outside_stream()) end_replayed_stream(replay.context);
      replay.reading->feed().config_applied();
      contradiction = replay.stream_check.configured(configured_kind(replay.context));
      sdklog::info(kTag, worker::replay_log(worker::ReplayEvent::ConfigApplied, name));
    } catch (py::error_already_set& error) {
      glue::log_or_rethrow(error, kTag, worker::replay_log(worker::ReplayEvent::ConfigFailed, name));
    }
    refuse_contradiction(contradiction);
  }
  if (replay.data_task.is_none() && replay.reading->feed().config_seen()) start_data_loop(replay);
}

glue::Coro drain(std::shared_ptr<Replay> replay);

// A recorded stream ends as the live one did: once what was fed is handed on.
glue::Coro end_stream(std::shared_ptr<Replay> replay) {
  co_await drain(replay);
  end_replayed_stream(replay->context);
  co_return py::none();
}

// A recorded stream starts as the live one did, with the switches its decoder held, after any stream that still
// runs has ended.
glue::Coro begin_stream(std::shared_ptr<Replay> replay, std::optional<std::uint64_t> budget,
                        std::optional<std::uint16_t> switches) {
  if (glue::truth(glue::get_attribute(replay->context, "isDataTransfering"))) co_await end_stream(replay);
  begin_replayed_stream(replay->context, budget ? py::object(py::int_(*budget)) : py::object(py::none()),
                        switches ? py::object(py::int_(*switches)) : py::object(py::none()));
  co_return py::none();
}

// Reads the recording to its end, a stop request or the worker's stop flag,
// feeding each DATA payload in force into the raw queue.
glue::Coro read_recording(std::shared_ptr<Replay> replay, std::shared_ptr<OpenRecording> file, py::object path,
                          bool realtime) {
  const velmora::VelmoraApi& velmora = velmora::velmora_api();
  // Read ahead from a stream's start, for the records its stop says the live stream handed on.
  auto budget_at = [weak = std::weak_ptr<OpenRecording>(file)](std::uint64_t position) {
    const std::shared_ptr<OpenRecording> open = weak.lock();
    if (!open) return std::optional<std::uint64_t>();
    glue::ReleasedGil released;
    return open->stream_budget_at(position);
  };
  worker::ReplayReading& reading = replay->reading.emplace(file->reader(), realtime, Clock::now(), budget_at);
  while (true) {
    const worker::ReplayAction action = reading.next(replay->signals(), Clock::now());
    switch (action.kind) {
      case worker::ReplayAction::Kind::Sleep: co_await glue::call(host().sleep, seconds_of(action.wait)); break;
      case worker::ReplayAction::Kind::Apply: apply_config(*replay, action.payload); break;
      case worker::ReplayAction::Kind::BeginStream:
        co_await begin_stream(replay, action.budget, action.switches);
        break;
      case worker::ReplayAction::Kind::EndStream: co_await end_stream(replay); break;
      case worker::ReplayAction::Kind::Refused:
        glue::raise_error(PyExc_ValueError, worker::replay_stream_refusal(reading.feed().refusal()));
      case worker::ReplayAction::Kind::Offer: {
        const int put = velmora.bytes_queue_try_put(replay->raw.ptr(), action.payload.data(), action.payload.size());
        if (put < 0) throw py::error_already_set();
        reading.offered(put > 0);
        if (put > 0) refuse_contradiction(replay->stream_check.fed(action.payload));
        break;
      }
      case worker::ReplayAction::Kind::Failed: glue::raise_os_error(action.error, path);
      case worker::ReplayAction::Kind::Finished:
      case worker::ReplayAction::Kind::Ended: co_return py::none();
    }
  }
}

// Waits until the data loop has handed on every payload fed, as long as it or its records move, unless a stop
// cuts it short. Once nothing moved for the quiet bound, what is still queued is dropped: decoded, each record
// counted, and not sent, which takes the data loop no wait; only an intake that takes in nothing even then leaves
// its payloads undecoded.
glue::Coro drain(std::shared_ptr<Replay> replay) {
  if (replay->stop_requested()) co_return py::none();
  const auto now = [] { return seconds_of(Clock::now().time_since_epoch()); };
  const py::object ticket = ask_intake_drain(replay->context);
  worker::StreamTally& tally = *replay->published;
  const double quiet = setting("REPLAY_DRAIN_TIMEOUT");
  const std::uint64_t dropped_before = tally.sent().dropped;
  worker::ReplayDrain drain(now(), quiet);
  while (true) {
    const worker::StreamTally::Sent sent = tally.sent();
    const worker::ReplayDrain::Verdict verdict =
        drain.look({.stop_requested = replay->stop_requested(),
                    .drained = intake_drained(replay->context, ticket),
                    .intake_progress = glue::host_float(glue::get_attribute(replay->context, "_last_progress_time"),
                                                        "_last_progress_time"),
                    .records = sent.records + sent.dropped,
                    .now = now()});
    if (verdict == worker::ReplayDrain::Verdict::Wait) {
      co_await glue::call(host().sleep, seconds_of(worker::kReplayDrainPoll));
      continue;
    }
    if (verdict == worker::ReplayDrain::Verdict::GaveUp && !tally.dropping()) {
      tally.set_dropping(true);
      drain = worker::ReplayDrain(now(), quiet);
      continue;
    }
    if (verdict == worker::ReplayDrain::Verdict::GaveUp) {
      const auto left = glue::host_int64(queued_payloads(replay->raw), "qsize");
      sdklog::warning(kTag, worker::replay_drain_cut_line(text_of(replay->mac), static_cast<std::size_t>(left),
                                                          drain.waited(now())));
    }
    tally.set_dropping(false);
    if (const std::uint64_t dropped = tally.sent().dropped - dropped_before; dropped > 0) {
      sdklog::warning(kTag, worker::replay_drain_dropped_line(text_of(replay->mac), dropped, quiet));
    }
    co_return py::none();
  }
}

// The end of every replay that got its context: the context is closed (its
// intake then returns), and the replay's loop thread ends. A data loop waiting
// for room in the record lane (an application that reads no records) stops
// waiting once the context is closed; it is not waited for past the bound, and
// the main loop is never held meanwhile.
glue::Coro finish(std::shared_ptr<Replay> replay, bool cancelled) {
  glue::try_step([&] { glue::close_object(replay->context); });  // the replay is over either way
  if (replay->data_loop.is_none()) co_return py::none();
  bool ended = false;
  if (cancelled) {
    glue::cancel(replay->data_task);
  } else {
    try {
      co_await glue::call(host().wait_for, glue::call(host().wrap_future, replay->data_task),
                          setting("LOOP_JOIN_TIMEOUT"));
      ended = true;
    } catch (py::error_already_set& error) {
      if (!is_exception(error)) throw;
      sdklog::warning(kTag, worker::replay_log(worker::ReplayEvent::DataLoopBusy, text_of(replay->mac)));
    }
  }
  glue::stop_soon(replay->data_loop);
  if (ended) {  // its loop stops at once
    StoppedThreads stopped;
    stopped.threads.push_back(replay->data_thread);
    const double each = setting("LOOP_JOIN_TIMEOUT");
    join_threads(stopped, each, each);
  }
  co_return py::none();
}

// The replay's control goes last, once it has answered: until then the sensor
// counts as replaying, and a stop waits for this.
void release_control(const Replay& replay) {
  const py::dict controls = map_of(replay.self, "_replay_controls");
  if (map_get(controls, replay.mac).is(replay.control)) map_pop(controls, replay.mac);
}

// Opens the recording at `path`, a regular file only, without opening a
// special file at all; `shown` becomes the path as a log line shows it (str()
// of a path-like object would run Python). A failure to open raises.
worker::RecordingFile open_recording(const py::object& path, std::string& shown, std::shared_ptr<OpenRecording>& file) {
  const py::bytes encoded = glue::call(host().fsencode, path);
  const py::object decoded = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr()), "backslashreplace"));
  if (!decoded) throw py::error_already_set();
  shown = decoded.cast<std::string>();
  const std::string file_path = encoded.cast<std::string>();
  if (file_path.find('\0') != std::string::npos) glue::raise_error(PyExc_ValueError, "embedded null byte");
  worker::OpenedRecording opened;
  {
    glue::ReleasedGil released;
    opened = worker::open_regular_recording(file_path.c_str());
  }
  if (opened.kind == worker::RecordingFile::Failed) glue::raise_os_error(opened.error, path);
  if (opened.kind == worker::RecordingFile::Regular) file = std::make_shared<OpenRecording>(opened.fd);
  return opened.kind;
}

// The replay step by step as the core's ReplayProcedure says.
glue::Coro do_replay_bin(py::object self, py::object command) {
  using Kind = worker::ReplayStep::Kind;
  const py::str mac = glue::exact_str(required(command, "device_mac"), "device_mac");
  const std::shared_ptr<Outbound> outbound = worker_outbound(self);
  const py::str path_key("path");
  const py::object path = PyDict_Contains(command.ptr(), path_key.ptr()) ? map_get(command, path_key) : py::str("");
  const py::str realtime_key("realtime");
  const bool realtime =
      !PyDict_Contains(command.ptr(), realtime_key.ptr()) || glue::truth(map_get(command, realtime_key));
  const std::string name = text_of(mac);

  worker::ReplayProcedure procedure;
  std::shared_ptr<OpenRecording> file;
  std::shared_ptr<Replay> replay;
  std::string shown;                             // the path as a log line shows it
  std::string detail;                            // a refusal's: the path as shown, or the failure's text
  std::optional<std::string> error_text;         // the answer of a reading that failed
  std::optional<py::error_already_set> cut_off;  // a cancellation or an interrupt, passed on after the end
  while (true) {
    const worker::ReplayStep step = procedure.next();
    switch (step.kind) {
      case Kind::CheckRunning: procedure.checked(!map_get(map_of(self, "_replay_controls"), mac).is_none()); break;
      case Kind::CheckStreaming: {
        const py::object live = map_get(map_of(self, "_data_ctxs"), mac);
        procedure.checked(!live.is_none() && !glue::get_attribute(live, "zentor").is_none() &&
                          glue::truth(glue::get_attribute(live, "isDataTransfering")));
        break;
      }
      case Kind::OpenFile: {
        worker::RecordingFile opened = worker::RecordingFile::Failed;
        try {
          opened = open_recording(path, shown, file);
        } catch (py::error_already_set& error) {
          glue::log_or_rethrow(error, kTag, worker::replay_log(worker::ReplayEvent::Failed, name));
          detail = failure_text(error).cast<std::string>();
        }
        if (opened == worker::RecordingFile::NotRegular) detail = shown;
        procedure.opened(opened);
        break;
      }
      case Kind::MakeContext:
        // Always a context of its own, never in _data_ctxs: a live context keeps its configuration.
        replay = std::make_shared<Replay>(self, mac);
        // Its records carry the tag of the stream the application opened for it, as a live stream's carry theirs.
        replay->published->begin(glue::count_or_none(glue::item_or_none(command, "stream")));
        try {
          replay->raw = glue::call(glue::import_module("sensor.velmora").attr("BytesQueue"),
                                   host().mossun.attr("ZIZIV_DATA_QUEUE_MAXSIZE"));
          replay->context =
              glue::call(glue::import_module("sensor.velmora").attr("OmbrelDataCtx"), py::none(), mac, replay->raw);
        } catch (py::error_already_set& error) {
          glue::log_or_rethrow(error, kTag, worker::replay_log(worker::ReplayEvent::ContextFailed, name));
          detail = failure_text(error).cast<std::string>();
          replay.reset();
        }
        procedure.made(replay != nullptr);
        break;
      case Kind::Register:
        replay->control[replay->paused_key] = false;
        replay->control[replay->stop_key] = false;
        map_of(self, "_replay_controls")[mac] = replay->control;
        break;
      case Kind::Run: {
        worker::ReplayOutcome outcome = worker::ReplayOutcome::Done;
        try {
          sdklog::info(kTag, worker::replay_start_text(name, shown, realtime));
          co_await read_recording(replay, file, path, realtime);
          file.reset();
          refuse_contradiction(replay->stream_check.ended());
          co_await drain(replay);
          const py::object unfit = unfit_layout(replay->context);
          if (!unfit.is_none()) replay->unfit = text_of(unfit);
        } catch (py::error_already_set& error) {
          if (is_exception(error)) {
            sdklog::exception(kTag, worker::replay_log(worker::ReplayEvent::Failed, name));
            error_text = worker::replay_refusal(worker::ReplayRefusal::Failed, failure_text(error).cast<std::string>());
            outcome = worker::ReplayOutcome::Failed;
          } else {
            cut_off = std::move(error);
            outcome = worker::ReplayOutcome::CutOff;
          }
        }
        file.reset();
        procedure.ran(outcome);
        break;
      }
      case Kind::HandOn: {
        worker::ReplayOutcome outcome = worker::ReplayOutcome::Failed;  // the run's failure stays the answer
        try {
          co_await drain(replay);
        } catch (py::error_already_set& error) {
          if (!is_exception(error)) {
            cut_off = std::move(error);
            outcome = worker::ReplayOutcome::CutOff;
          } else {
            sdklog::exception(kTag, worker::replay_log(worker::ReplayEvent::Failed, name));
          }
        }
        procedure.ran(outcome);
        break;
      }
      case Kind::Finish: try { co_await finish(replay, step.cancel);
        } catch (...) {
          release_control(*replay);
          throw;
        }
        break;
      case Kind::PassOn: release_control(*replay); throw *cut_off;
      case Kind::Refuse: {
        const std::string text = worker::replay_refusal(step.refusal, detail);
        if (step.log_error) sdklog::error(kTag, worker::replay_log(worker::ReplayEvent::Failed, name, text));
        answer(*outbound, command, false, py::str(text));
        break;
      }
      case Kind::Answer: {
        const worker::StreamTally::Sent sent = replay->published->sent();
        const worker::ReplayEnd end = worker::replay_end(
            name, error_text, replay->reading ? replay->reading->feed().tally() : worker::ReplayTally{}, replay->unfit);
        if (end.failure_log) sdklog::error(kTag, *end.failure_log);
        sdklog::info(kTag, end.finished_log);
        try {
          answer(*outbound, command, end.answer.success, py::str(end.answer.result),
                 {{"records", py::int_(sent.records)}, {"dropped", py::int_(sent.dropped)}});
        } catch (...) {
          release_control(*replay);
          throw;
        }
        release_control(*replay);
        break;
      }
      case Kind::Done: co_return py::none();
    }
  }
}

constexpr char kReplayName[] = "_do_replay_bin";

}  // namespace

const CommandHandler replay_handler = &call_command_method<kReplayName, do_replay_bin>;
void add_replay_methods(Methods& methods, py::module_& module) {
  add_command_method<kReplayName, do_replay_bin>(
      methods, module,
      "Replays cmd's recording through a data context of its own, its records out as \"drovik\" of cmd's MAC, "
      "paced by their stamps unless realtime is false; one answer at the end.");
}

}  // namespace sensor::tarnik
