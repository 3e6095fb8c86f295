#include "modules/velmora/decoding/intake.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "modules/velmora/asyncio_handles.hpp"
#include "modules/velmora/context.hpp"
#include "modules/velmora/context_fields.hpp"
#include "modules/velmora/decoding/config_commits.hpp"
#include "modules/velmora/decoding/queue_access.hpp"
#include "core/data_context/burst_output.hpp"
#include "core/decoding/record_serializer.hpp"
#include "modules/velmora/decoding/hand_off.hpp"
#include "modules/velmora/decoding/intake_settings.hpp"
#include "modules/drovik/drovik_api.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/guarded_step.hpp"
#include "pyglue/loop_hub.hpp"
#include "pyglue/queue_waits.hpp"
#include "pyglue/sdk_log.hpp"
#include "modules/velmora/decoding/template_link.hpp"

namespace sensor::velmora {

namespace {

using Bytes = std::vector<std::uint8_t>;
using core::decoding::FrameFormat;

// One burst takes at most as many items as the raw queue can hold, and stops
// once its framed bytes fill a quarter of the reassembly buffer's cap: a
// backlog taken whole would pass the cap and be thrown away unscanned.
constexpr std::size_t kMaxBurstItems = 512;
constexpr std::size_t kMaxBurstFramedBytes = core::decoding::MAX_CONCAT_BUFFER_SIZE / 4;
// A raw queue that cannot wake the intake is looked at this often while idle.
constexpr double kIdlePause = 0.01;
// A BytesQueue wakes the intake when an item arrives, and so does every change
// of what the idle intake tests: the module's _INTAKE_IDLE_BOUND (read as an
// intake starts) only covers a wake-up that went missing.
constexpr double kIdleBound = 1.0;
// A burst this large is decoded without the GIL, so that other threads run
// meanwhile; a smaller one is decoded before handing the GIL over and getting
// it back would be (a busy thread keeps it up to the switch interval).
constexpr std::size_t kReleaseGilBytes = 16 * 1024;
// A clear() ends as soon as it has the decoder's lock, which the waiting intake does not hold.
constexpr std::chrono::milliseconds kClearEndBound{1000};
constexpr std::chrono::microseconds kClearEndLook{200};

struct StreamTexts {
  const char* take_failure;
  const char* scan_failure;
};
constexpr StreamTexts kPlainTexts{"Unexpected error", "Unexpected error in concat data processing"};
constexpr StreamTexts kUniversalTexts{"Error reading raw data buffer",
                                      "Unexpected error in universal concat data processing"};

// A change of the decoder's templates, as one configuration makes it.
struct ConfigStep {
  SlotUpdates updates;
  bool clear_pending = false;
};

// The C++ state of one running intake, kept across its suspensions.
struct IntakeRun {
  explicit IntakeRun(std::shared_ptr<ContextState> context) : context(std::move(context)) {}
  std::shared_ptr<ContextState> context;
  std::vector<Bytes> items;
  std::vector<bool> framed;
  std::size_t taken = 0;
  std::size_t taken_bytes = 0;
  // The context's clear epoch before the items were taken.
  core::data_context::ClearEpoch::Ticket taken_epoch = 0;
  core::data_context::BurstOutput output;
  core::decoding::RecordSerializer serializer{output};
  std::vector<core::data_context::DeferredLog::Line> lines;
  // The configurations due before this burst's items, then the context's own changes: applied in this order.
  std::vector<ConfigSnapshot> due;
  std::vector<ConfigStep> steps;
  std::size_t step_count = 0;
  PackageCounts counts;

  ConfigStep& next_step() {
    if (step_count == steps.size()) steps.emplace_back();
    ConfigStep& step = steps[step_count++];
    step.clear_pending = false;
    return step;
  }
};

// Takes the waiting notifications, at most `room` of them, each acknowledged
// as it is taken, within one epoch of the context: a clear()'s step meanwhile
// ends the take. The framing switch is the burst's; the raw data log gets the
// items after the take. A failure of the queue's calls loses that item and ends
// the burst, logged; what was taken before it is decoded.
void take_burst(PyObject* self, DataPathQueue& raw, IntakeRun& run, bool framed, std::size_t room,
                const StreamTexts& texts) {
  ContextState& state = *run.context;
  run.items.clear();
  run.taken_epoch = state.clear_epoch.ticket();
  const std::function<bool()> keep_taking = [&state, epoch = run.taken_epoch] {
    return state.decoder.running().load() && state.clear_epoch.ticket() == epoch;
  };
  try {
    if (room > 0) raw.take_burst(run.items, {room, framed ? kMaxBurstFramedBytes : SIZE_MAX, keep_taking});
  } catch (py::error_already_set&) {
    sdklog::exception(kTag, texts.take_failure);
  }
  run.taken = run.items.size();
  note_raw_taken(self, run.taken);
  run.framed.assign(run.taken, framed);
  run.taken_bytes = 0;
  for (const Bytes& item : run.items) run.taken_bytes += item.size();
  if (run.taken == 0) return;
  state.decoder.mark_progress();
  try {
    if (!data_log_on(self) || !PyObject_HasAttrString(self, "_write_data_log_raw")) return;
    for (const Bytes& item : run.items) {
      glue::call_method(self, "_write_data_log_raw",
                        py::bytes(reinterpret_cast<const char*>(item.data()), item.size()));
    }
  } catch (py::error_already_set&) {
    sdklog::exception(kTag, texts.take_failure);
  }
}

// Scans the buffer up to the next response frame; everything up to it is
// trimmed at once, so the response leaves the buffer before anyone awaits it.
std::optional<Bytes> scan_to_response(core::decoding::DecoderState& state,
                                      const core::decoding::BurstSettings& settings,
                                      core::decoding::DecodeOutput& output, FrameFormat format, bool stream_ends) {
  core::decoding::BufferScan scan = state.begin_scan(format, stream_ends);
  std::optional<Bytes> response;
  if (auto payload = state.scan(settings, output, scan)) response.emplace(payload->begin(), payload->end());
  state.end_scan(scan);
  return response;
}

void finish_locked(IntakeRun& run, core::decoding::DecoderState& state) {
  read_package_counts(*run.context, state, run.counts);
  run.context->log.take(run.lines);
}

void write_line(const core::data_context::DeferredLog::Line& line) {
  using core::LogLevel;
  switch (line.level) {
    case LogLevel::Debug: sdklog::debug(line.tag, line.text); break;
    case LogLevel::Data: sdklog::data(line.tag, line.text); break;
    case LogLevel::Info: sdklog::info(line.tag, line.text); break;
    case LogLevel::Warning: sdklog::warning(line.tag, line.text); break;
    case LogLevel::Error: sdklog::error(line.tag, line.text); break;
  }
}

// With the GIL, before each stretch of decoding. Records for a BytesQueue go
// as themselves, with no wire table: nobody sees bytes unless Python takes an
// item, which then gets them. A record that is logged as a data-log row keeps
// its values as decoded for the row.
void prepare_output(PyObject* self, IntakeRun& run, const DataPathQueue& parsed) {
  run.serializer.set_encoding(!parsed.keeps_records());
  const bool log_rows = data_log_on(self);
  run.serializer.set_keep_decoded(log_rows);
  run.output.keep_decoded(log_rows);
}

// With the GIL, after the lock is gone: the log lines, then records and error
// texts in order; none of them when a clear() began since they were decoded.
void emit(PyObject* self, IntakeRun& run, DataPathQueue& parsed, py::handle on_error, const HandOff& hand_off) {
  for (const auto& line : run.lines) write_line(line);
  run.lines.clear();
  if (run.context->clear_epoch.current(run.counts.clear_epoch))
    hand_off_burst(self, parsed, run.output, on_error, hand_off);
  run.output.clear();
  note_wrapped_records(self, run.serializer);
}

// Runs `work` on the locked decoder state: holding the GIL for a small burst
// while the lock is free, else without it.
template <typename Work>
auto with_decoder(ContextState& state, bool release_gil, Work&& work) {
  if (!release_gil) {
    if (auto locked = state.decoder.try_lock()) return work(**locked);
  }
  return glue::without_gil([&] {
    auto locked = state.decoder.lock();
    return work(*locked);
  });
}

// Items taken after a running clear()'s take of the raw queue arrived after
// it: they wait, without the GIL, until it has emptied the decoder. Bounded: a
// clear that has not ended by then has them dropped.
void wait_for_running_clear(ContextState& state, core::data_context::ClearEpoch::Ticket taken) {
  using core::data_context::ClearEpoch;
  if (state.clear_epoch.at_decode(taken) != ClearEpoch::AtDecode::WaitForClear) return;
  glue::without_gil([&] {
    const auto give_up = std::chrono::steady_clock::now() + kClearEndBound;
    while (state.clear_epoch.at_decode(taken) == ClearEpoch::AtDecode::WaitForClear &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(kClearEndLook);
    }
  });
}

// Whether the idle intake has nothing to do but wait.
bool idle(ContextState& state, DataPathQueue& raw) {
  return state.decoder.running().load() && !state.rescued.waiting() && raw.empty();
}

// Whether the intake would have nothing to do but take from the raw queue: no
// responses and no queued records wait, and no clear() is under way.
bool idle_but_for_raw(ContextState& state, DataPathQueue& parsed) {
  using core::data_context::ClearEpoch;
  const ClearEpoch::Ticket now = state.clear_epoch.ticket();
  return state.decoder.running().load() && !state.rescued.waiting() && parsed.empty() &&
         state.clear_epoch.at_decode(now) == ClearEpoch::AtDecode::Decode;
}

// The idle intake has handed on everything it took: a stop that asked before
// it found the raw queue empty has its drain. The ask is read first, so an
// item that arrived before the ask is never acknowledged untaken.
void acknowledge_drain(ContextState& state, DataPathQueue& raw) {
  const std::uint64_t asked = state.drain_asked.load();
  if (asked <= state.drain_done.load() || !idle(state, raw)) return;
  state.drain_done.store(asked);
}

}  // namespace

std::uint64_t ask_drain(ContextState& state) {
  const std::uint64_t ticket = state.drain_asked.fetch_add(1) + 1;
  state.intake_wake->fire();
  return ticket;
}

namespace {

// A stop's drain ends the stream: bytes held back behind a frame still
// arriving, which nothing will complete now, get a last scan before the drain
// is acknowledged. Once per drain asked (`scanned_for`), so that a scan that
// does not run (framing switched off) never turns the idle wait into a spin.
bool last_scan_due(ContextState& state, std::uint64_t& scanned_for) {
  const std::uint64_t asked = state.drain_asked.load();
  if (asked <= state.drain_done.load() || asked <= scanned_for) return false;
  scanned_for = asked;
  return with_decoder(state, false, [](core::decoding::DecoderState& locked) { return locked.holding(); });
}

// How an idle intake on a BytesQueue raw queue is woken: through the loop's
// hub, by the context's intake wake-up, which the raw queue fires when an item
// arrives and the context when what the intake tests changes. A timer of the
// loop fires it too, at most `bound` seconds after a wait began; one timer
// serves the waits that begin while it runs, so short waits cost no timer each.
struct IdleWake {
  IdleWake(const ContextState& state, py::object running_loop)
      : hub(glue::LoopHub::of(running_loop)), loop(std::move(running_loop)), wake(state.intake_wake) {
    bound = glue::host_float(glue::import_module("sensor.velmora").attr("_INTAKE_IDLE_BOUND"), "_INTAKE_IDLE_BOUND");
    fire_on_time = py::cpp_function([weak = std::weak_ptr<core::OneShotWake>(wake), pending = timer_pending] {
      pending->store(false);
      if (auto alive = weak.lock()) alive->fire();
    });
  }

  // A new hub future, which the wake-up completes; a timer runs.
  glue::LoopHub::PendingFuture arm() {
    glue::LoopHub::PendingFuture pending = hub->create_future();
    wake->arm([weak = std::weak_ptr<glue::LoopHub>(hub), id = pending.id] {
      if (auto alive = weak.lock()) alive->complete(id, [] { return py::object(py::none()); });
    });
    if (!timer_pending->exchange(true)) glue::call_method(loop, "call_later", bound, fire_on_time);
    return pending;
  }

  void disarm(std::uint64_t id) {
    wake->disarm();
    hub->forget(id);
  }

  std::shared_ptr<glue::LoopHub> hub;
  py::object loop;
  std::shared_ptr<core::OneShotWake> wake;
  double bound = kIdleBound;
  std::shared_ptr<std::atomic<bool>> timer_pending = std::make_shared<std::atomic<bool>>(false);
  py::object fire_on_time;
};

// The idle wait: until the wake-up comes, or at once when something arrived before it was armed.
glue::Coro wait_for_wake(std::shared_ptr<ContextState> state, std::shared_ptr<IdleWake> waker, DataPathQueuePtr raw) {
  const glue::LoopHub::PendingFuture pending = waker->arm();
  try {
    if (idle(*state, *raw)) co_await py::object(pending.future);
  } catch (...) {
    waker->disarm(pending.id);
    throw;
  }
  waker->disarm(pending.id);
  co_return py::none();
}

// One response payload to the device object, on this loop; a context without one
// (a replay) and a terminated SDK consume it without a hand-off. A failing
// hand-off is logged and the stream goes on; a cancellation ends the intake.
glue::Coro hand_response(py::object self, Bytes payload, const char* failure_text) {
  if (sdk_terminated()) co_return py::none();
  py::object zentor = field(self.ptr(), "zentor");
  if (zentor.is_none()) co_return py::none();
  try {
    py::object awaitable = glue::call_method(zentor, "async_on_cmd_response",
                                             py::bytes(reinterpret_cast<const char*>(payload.data()), payload.size()));
    co_await std::move(awaitable);
  } catch (py::error_already_set& failure) {
    glue::log_or_rethrow(failure, kTag, failure_text);
  }
  co_return py::none();
}

// What an intake decodes with. Its coroutine owns it, except while it waits
// idle: then the thread that queued a notification may decode the burst at its
// loop turn's end (decode_on_arrival), which saves waking the intake's loop and
// handing the GIL over for every notification. `busy` keeps the two apart, so
// bursts are taken, decoded and handed on one at a time, in order.
struct IntakeParts {
  IntakeParts(py::object self, std::shared_ptr<ContextState> context, bool universal)
      : self(std::move(self)),
        run(std::move(context)),
        texts(universal ? kUniversalTexts : kPlainTexts),
        format(universal ? FrameFormat::Universal : FrameFormat::Concatenated),
        universal(universal) {}

  // Taken while the GIL is held: it is given up only while another holder is waited for.
  void claim() {
    if (!busy.exchange(true)) return;
    glue::without_gil([&] {
      while (busy.exchange(true)) busy.wait(true);
    });
  }
  bool try_claim() { return !busy.exchange(true); }
  void let_go() {
    busy.store(false);
    busy.notify_all();
  }
  // The coroutine's hold, which it gives up only for its idle wait.
  void hold() {
    claim();
    held_by_intake = true;
  }
  void open_to_arrivals() {
    held_by_intake = false;
    let_go();
  }

  py::object self;
  IntakeRun run;
  DataPathQueuePtr raw, parsed;
  py::object on_error = py::none();
  const StreamTexts& texts;
  const FrameFormat format;
  const bool universal;
  std::atomic<bool> busy{false};
  bool held_by_intake = false;  // the coroutine's thread
  bool ended = false;           // under `busy`: the intake ended, nothing more is decoded for it
  // Under `busy`: the last scan stopped at a response with frames behind it, which a configuration due next must
  // not decode.
  bool unscanned = false;
};

// How a burst's later scans (after a response) go on as its first did.
struct BurstScan {
  core::decoding::BurstSettings settings;
  bool release_gil = false;
};

// One burst taken from the raw queue, decoded and handed on up to the first
// command response in it, which is returned (out of the buffer). `parts` is
// claimed and the GIL held.
std::optional<Bytes> decode_burst(IntakeParts& parts, const HandOff& hand_off, bool stream_ends, BurstScan& scan) {
  PyObject* self = parts.self.ptr();
  IntakeRun& run = parts.run;
  ContextState& state = *run.context;
  ConfigCommits& commits = commits_of(self);
  // A configuration comes in once the notifications queued before it are decoded, before anything after them.
  run.due.clear();
  if (!parts.unscanned) {
    commits.positions.take_due([&](ConfigSnapshot&& due) {
      commits.decoding = due.settings;
      run.due.push_back(std::move(due));
    });
  }
  const bool following = commits.following();
  if (!following) commits.decoding = read_config_settings(self);
  const ConfigSettings config = commits.decoding;
  const bool scan_frames = parts.universal || config.framed;
  take_burst(self, *parts.raw, run, scan_frames, commits.positions.room(kMaxBurstItems), parts.texts);
  scan.settings = burst_settings(self, config, parts.on_error);
  run.step_count = 0;
  for (ConfigSnapshot& due : run.due) {
    ConfigStep& step = run.next_step();
    collect_committed_updates(self, due, step.updates);
    step.clear_pending = due.clear_pending;
    release_snapshot(due);
  }
  run.due.clear();
  if (!following) collect_template_updates(self, run.next_step().updates);
  prepare_output(self, run, *parts.parsed);
  scan.release_gil = run.taken_bytes >= kReleaseGilBytes;
  wait_for_running_clear(state, run.taken_epoch);
  std::optional<Bytes> response = with_decoder(state, scan.release_gil, [&](core::decoding::DecoderState& locked) {
    // A clear() whose take came after this one's, or may have, owns what was
    // taken: the items belong to before it, and so do the package counts collected since.
    const bool cleared_since =
        state.clear_epoch.at_decode(run.taken_epoch) != core::data_context::ClearEpoch::AtDecode::Decode;
    for (std::size_t i = 0; i < run.step_count; ++i) {
      const ConfigStep& step = run.steps[i];
      if (step.clear_pending) {
        for (std::size_t slot = 0; slot < kTemplateCount; ++slot) {
          locked.slot(static_cast<core::decoding::LumetType>(slot)).pending.clear();
        }
      }
      apply_template_updates(locked, step.updates, cleared_since);
    }
    if (cleared_since) run.taken = 0;
    for (std::size_t i = 0; i < run.taken; ++i) {
      if (run.framed[i]) {
        locked.append(run.items[i]);
      } else {
        locked.process_plain(scan.settings, run.serializer, run.items[i]);
      }
    }
    std::optional<Bytes> found;
    if (scan_frames) found = scan_to_response(locked, scan.settings, run.serializer, parts.format, stream_ends);
    finish_locked(run, locked);
    return found;
  });
  emit(self, run, *parts.parsed, parts.on_error, hand_off);
  parts.unscanned = response.has_value();
  return response;
}

// The end of a burst: package counts written back, and the records it queued sent out now, in the same hold of
// the GIL, while their samples are still in the cache. `parts` is claimed.
void finish_burst(IntakeParts& parts, const HandOff& hand_off) {
  write_back_package_counts(parts.self.ptr(), parts.run.counts);
  while (parts.run.context->decoder.transferring().load() && drain_parsed_one(*parts.parsed, hand_off)) {
  }
}

constinit glue::Name g_arrival_gate{"_decode_on_arrival"};

// The gate that the context's owner may set as _decode_on_arrival: a callable
// that tells, before each burst, whether its records may be handed on from the
// arriving thread now (the worker's records lane has room there). Without one,
// the intake's own loop decodes everything.
bool arrival_gate_open(PyObject* self) {
  PyObject* dict = context_of(self).dict;
  PyObject* gate = dict != nullptr ? PyDict_GetItemWithError(dict, g_arrival_gate.get().ptr()) : nullptr;
  if (gate == nullptr && PyErr_Occurred() != nullptr) throw py::error_already_set();
  return gate != nullptr && glue::truth(glue::call(gate));
}

// On the thread that queued a notification, at its loop turn's end, while the
// intake waits idle: the waiting burst decoded here, when nothing but the raw
// queue needs the intake. True when the intake has nothing left to do; false
// wakes it: it was busy, a clear's responses or queued records wait, or the
// burst held a command response, which the intake hands on its own loop (it
// is older than anything queued after it, as a clear's rescued ones are).
bool decode_on_arrival(IntakeParts& parts) {
  ContextState& state = *parts.run.context;
  if (!parts.try_claim()) return false;
  struct LetGo {
    IntakeParts& parts;
    ~LetGo() { parts.let_go(); }
  } let_go{parts};
  if (parts.ended) return false;
  try {
    if (!idle_but_for_raw(state, *parts.parsed) || parts.raw->empty() || !arrival_gate_open(parts.self.ptr()))
      return idle(state, *parts.raw);
    const HandOff hand_off = HandOff::read(parts.self.ptr());
    BurstScan scan;
    std::optional<Bytes> response = decode_burst(parts, hand_off, false, scan);
    if (response) state.rescued.add(std::move(*response));
    finish_burst(parts, hand_off);
  } catch (py::error_already_set& failure) {
    glue::log_or_rethrow(failure, kTag, parts.texts.scan_failure);
    return false;
  }
  return idle(state, *parts.raw) && state.drain_asked.load() <= state.drain_done.load();
}

glue::Coro run_intake(py::object self_object, py::object parsed_object, py::object on_data, py::object on_error,
                      bool universal) {
  PyObject* self = self_object.ptr();
  const auto parts = std::make_shared<IntakeParts>(self_object, *context_of(self).state, universal);
  IntakeRun* const run = &parts->run;
  ContextState& state = *run->context;
  // A stop waits for the intake to take out what is queued only while one runs.
  struct Running {
    ContextState& state;
    explicit Running(ContextState& state) : state(state) { state.intakes_running.fetch_add(1); }
    ~Running() { state.intakes_running.fetch_sub(1); }
  } running(state);
  set_field(self, "_on_data_callback", on_data);
  // The data callback is this run's, let go when the run ends (after the stand-in, declared below, has ended): an
  // owner's callback may hold the context (the worker's asks it whether it is closed) by a reference the garbage
  // collector cannot see, and left on the context it would keep the context, and its connection, alive for good.
  struct LetGoOfCallback {
    PyObject* self;
    const py::object& given;
    ~LetGoOfCallback() {
      PyObject* pending = PyErr_GetRaisedException();
      try {
        if (field(self, "_on_data_callback").is(given)) set_field(self, "_on_data_callback", py::none());
      } catch (py::error_already_set& failure) {
        failure.discard_as_unraisable(py::reinterpret_borrow<py::object>(self));
      }
      PyErr_SetRaisedException(pending);
    }
  } let_go_of_callback{self, on_data};
  parts->raw = raw_queue_of(self);
  parts->parsed = data_path_queue_for(parsed_object);
  parts->on_error = std::move(on_error);
  const DataPathQueuePtr& raw = parts->raw;
  const DataPathQueuePtr& parsed = parts->parsed;
  const StreamTexts& texts = parts->texts;
  run->serializer.set_storage(drovik::drovik_api().record_storage);
  // A queue that wakes this intake when an item arrives is waited on; another is looked at in pauses.
  std::shared_ptr<IdleWake> waker;
  if (raw->wake_on_arrival(state.intake_wake)) waker = std::make_shared<IdleWake>(state, running_loop());
  parts->hold();
  // Ends the stand-in, waiting for one that is decoding: nothing is decoded for this intake once it ended.
  struct StopWaking {
    IntakeParts& parts;
    const core::OneShotWake* wake;
    ~StopWaking() {
      parts.run.context->intake_wake->set_stand_in(nullptr);
      parts.raw->stop_waking(wake);
      if (!parts.held_by_intake) parts.claim();
      parts.ended = true;
      parts.let_go();
    }
  } stop_waking{*parts, state.intake_wake.get()};
  if (waker) {
    state.intake_wake->set_stand_in([weak = std::weak_ptr<IntakeParts>(parts)] {
      const std::shared_ptr<IntakeParts> alive = weak.lock();
      return alive && decode_on_arrival(*alive);
    });
  }

  std::uint64_t last_scan_for = 0;
  while (state.decoder.running().load()) {
    HandOff hand_off = HandOff::read(self);
    bool stream_ends = false;
    while (idle(state, *raw)) {
      if (state.decoder.transferring().load() && !parsed->empty()) {
        drain_parsed_one(*parsed, hand_off);
        continue;
      }
      if (last_scan_due(state, last_scan_for)) {
        stream_ends = true;
        break;
      }
      acknowledge_drain(state, *raw);
      // While it waits, a notification's thread may decode in its place.
      parts->open_to_arrivals();
      if (waker) {
        co_await wait_for_wake(run->context, waker, raw);
      } else {
        co_await asyncio_sleep()(kIdlePause);
      }
      parts->hold();
      hand_off = HandOff::read(self);
    }
    if (!state.decoder.running().load()) break;

    // Responses that a clear() rescued, or that a burst decoded on arrival held, are older than anything still
    // queued.
    if (state.rescued.waiting()) {
      for (Bytes& payload : state.rescued.take())
        co_await hand_response(self_object, std::move(payload), texts.scan_failure);
    }

    BurstScan scan;
    std::optional<Bytes> response = decode_burst(*parts, hand_off, stream_ends, scan);
    while (response) {
      co_await hand_response(self_object, std::move(*response), texts.scan_failure);
      hand_off = HandOff::read(self);
      prepare_output(self, *run, *parsed);
      response = with_decoder(state, scan.release_gil, [&](core::decoding::DecoderState& locked) {
        std::optional<Bytes> found =
            scan_to_response(locked, scan.settings, run->serializer, parts->format, stream_ends);
        finish_locked(*run, locked);
        return found;
      });
      emit(self, *run, *parsed, parts->on_error, hand_off);
    }
    parts->unscanned = false;
    finish_burst(*parts, hand_off);
    // More is waiting already: the loop's other tasks (a stop, a cancellation) run before the next burst, or a
    // sensor that sends faster than this decodes would hold the loop for good.
    if (!idle(state, *raw)) co_await asyncio_sleep()(0);
  }
  co_return py::none();
}

// _process_data, or _processUniversalData for a universal stream.
template <bool Universal>
py::object intake_method(PyObject* self, glue::Arguments<3> arguments) {
  const auto [buf, on_data, on_error] = arguments;
  py::object error_callback = on_error ? py::reinterpret_borrow<py::object>(on_error) : py::none();
  return run_intake(py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(buf),
                    py::reinterpret_borrow<py::object>(on_data), error_callback, Universal)
      .named(Universal ? "OmbrelDataCtx._processUniversalData" : "OmbrelDataCtx._process_data")
      .to_python();
}

}  // namespace

// A replay's end: the drain is asked as a stop asks it.
py::object method_ask_intake_drain(PyObject* self, glue::Arguments<0>) { return py::int_(ask_drain(state_of(self))); }

// Whether the drain of `ticket` is over: the intake acknowledged it, the context is closed, or no intake runs
// and nothing waits in the raw queue; nothing more will be handed on then.
py::object method_intake_drained(PyObject* self, glue::Arguments<1> arguments) {
  const auto [ticket] = arguments;
  ContextState& state = state_of(self);
  const auto asked = static_cast<std::uint64_t>(
      glue::int_within(ticket, "ticket", 0, std::numeric_limits<std::int64_t>::max(), "a ticket of _ask_intake_drain"));
  if (state.drain_done.load() >= asked || !state.decoder.running().load()) return py::bool_(true);
  return py::bool_(state.intakes_running.load() == 0 && raw_queue_of(self)->empty());
}

void add_intake_constants(py::module_& module) { module.attr("_INTAKE_IDLE_BOUND") = kIdleBound; }

void add_intake_methods(std::vector<PyMethodDef>& table) {
  table.push_back(glue::declare_method<&intake_method<false>>(
      "_process_data", {"buf", "on_data_callback", "on_error_callback=None"},
      "Intake of a plain or concatenated stream, until the context closes."));
  table.push_back(glue::declare_method<&intake_method<true>>(
      "_processUniversalData", {"buf", "on_data_callback", "on_error_callback=None"},
      "Intake of a universal stream, until the context closes."));
  table.push_back(glue::declare_method<&method_ask_intake_drain>(
      "_ask_intake_drain", "Asks the intake to hand on everything queued; the ticket that _intake_drained takes."));
  table.push_back(glue::declare_method<&method_intake_drained>(
      "_intake_drained", {"ticket"}, "Whether the intake has handed on everything queued when ticket was asked."));
}

}  // namespace sensor::velmora
