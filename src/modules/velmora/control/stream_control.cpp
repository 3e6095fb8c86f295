#include "modules/velmora/control/stream_control.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "core/progress_bound.hpp"
#include "core/seconds_text.hpp"
#include "modules/velmora/asyncio_handles.hpp"
#include "modules/velmora/context.hpp"
#include "modules/velmora/decoding/context_clear.hpp"
#include "modules/velmora/decoding/intake.hpp"
#include "modules/velmora/context_fields.hpp"
#include "modules/velmora/control/subscription.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/guarded_step.hpp"
#include "pyglue/loop_hub.hpp"
#include "pyglue/sdk_log.hpp"
#include "modules/velmora/control/template_store.hpp"

namespace sensor::velmora {

namespace {

// A stop looks this often whether the intake has handed on what arrived before
// the sensor's answer: a look is two loads, and a stop waits for it at most
// one look longer than needed.
constexpr double kDrainLook = 0.005;
// The longest one wait for the stream-control hold lasts before it looks again
// (the module's _STREAM_HOLD_BOUND, read at each wait): a release wakes it sooner.
constexpr double kHoldBound = 1.0;
// A stop waits for the intake to take out what is queued as long as it keeps
// taking (a loaded machine decodes a backlog late), on the context's clock
// from the sensor's answer: it gives up once the intake took nothing for the
// first bound, and after the second in all, so that a stalled intake never
// holds up a disconnect and the stop answers within the application's bound.
constexpr double kDrainQuietSeconds = 3.0;
constexpr double kMaxDrainSeconds = 6.0;

struct FilterBit {
  const char* key;
  unsigned bit;
};
constexpr FilterBit kFilterBits[] = {{"FILTER_50HZ", 1}, {"FILTER_60HZ", 2}, {"FILTER_HPF", 4}, {"FILTER_LPF", 8}};

// Held by one start, stop or restart at a time; let go when the coroutine's frame ends.
class StreamControlHold {
 public:
  explicit StreamControlHold(std::shared_ptr<ContextState> state) : state_(std::move(state)) {}
  StreamControlHold(const StreamControlHold&) = delete;
  StreamControlHold& operator=(const StreamControlHold&) = delete;
  ~StreamControlHold() {
    if (held_) state_->stream.hold().release();
  }
  bool try_take() {
    held_ = state_->stream.hold().try_take();
    return held_;
  }

 private:
  std::shared_ptr<ContextState> state_;
  bool held_ = false;
};

// One wait of a caller that found the hold taken: until its release, which
// wakes this loop through its hub from whichever thread lets go, or for the
// module's _STREAM_HOLD_BOUND at most. Ends at once when the hold is free by now.
glue::Coro hold_released(std::shared_ptr<ContextState> state) {
  const std::shared_ptr<glue::LoopHub> hub = glue::LoopHub::of(running_loop());
  const glue::LoopHub::PendingFuture pending = hub->create_future();
  core::data_context::StreamHold& hold = state->stream.hold();
  const auto waiter = hold.add_waiter([weak = std::weak_ptr<glue::LoopHub>(hub), id = pending.id] {
    if (auto alive = weak.lock()) alive->complete(id, [] { return py::object(py::none()); });
  });
  const auto leave = [&] {
    if (waiter) hold.remove_waiter(*waiter);
    hub->forget(pending.id);
  };
  try {
    if (hold.held()) {
      const double bound = glue::host_float(
          glue::get_attribute(glue::import_module("sensor.velmora"), "_STREAM_HOLD_BOUND"), "_STREAM_HOLD_BOUND");
      py::dict keywords;
      keywords["timeout"] = bound;
      co_await glue::call_with_keywords(asyncio_wait(), py::make_tuple(py::make_tuple(pending.future)), keywords);
    }
  } catch (...) {
    leave();
    throw;
  }
  leave();
  co_return py::none();
}

std::shared_ptr<ContextState> shared_state(PyObject* self) { return *context_of(self).state; }

// The device object; a replay context has none, and each request then fails naming it.
py::object device_of(PyObject* self) {
  py::object zentor = field(self, "zentor");
  if (zentor.is_none()) glue::raise_error(PyExc_RuntimeError, "no device object: zentor is None");
  return zentor;
}

bool universal(PyObject* self) { return universal_stream(self); }

// The sensor asked to send its stream, or to stop it: the subscription on a
// universal stream, else the stream switch. An awaitable.
py::object ask_sensor(PyObject* self, bool start) {
  if (universal(self)) {
    return glue::call_method(device_of(self), "set_subscription", start ? notify_flags(self) : py::object(py::int_(0)));
  }
  if (start) return glue::call_method(device_of(self), "start_streaming", raw_queue(self));
  return glue::call_method(device_of(self), "stop_streaming");
}

// The sensor answered, and said no: its stream is as it was.
bool sensor_refused(const py::error_already_set& failure) {
  return failure.matches(glue::get_attribute(glue::import_module("sensor.zentor"), "ZentorStatusError"));
}

// The stream ends here, without asking the sensor: its records are counted in the recording's mark.
void end_at_once(PyObject* self) {
  ContextState& state = state_of(self);
  if (!state.stream.switch_off()) return;
  state.intake_wake->fire();
  mark_stream(self, core::recording::StreamEvent::Stop, state.stream_records.count());
}

glue::Coro drain_after_stop(py::object self_object, double began);

// As end_at_once, once a burst that the intake decoded before the switch has handed its records on (within a
// stop's bound): the mark, and what the worker answers, count every record the stream handed on.
glue::Coro end_counted(py::object self_object) {
  PyObject* self = self_object.ptr();
  ContextState& state = state_of(self);
  if (!state.stream.switch_off()) co_return py::none();
  state.intake_wake->fire();
  co_await drain_after_stop(self_object, state.clock.now());
  mark_stream(self, core::recording::StreamEvent::Stop, state.stream_records.count());
  co_return py::none();
}

// The sensor asked to stop sending, as far as it answers: after a failure that may have left it sending on what it
// was asked before. Its own failure is only logged, after `what`.
glue::Coro stop_asked_again(py::object self_object, std::string what) {
  try {
    co_await ask_sensor(self_object.ptr(), false);
  } catch (py::error_already_set& failure) {
    glue::log_or_rethrow(failure, kTag, what + ": " + error_text(failure));
  }
  co_return py::none();
}

// What a stop does when the sensor refuses it: the stream ends all the same
// (a disconnect's), or it runs on as it was (a user's stop, a restart's).
enum class OnRefusal { EndStream, KeepStream };

// The sensor's name for the text of a failed stop; empty before init.
std::string device_name(PyObject* self) {
  py::object info = field(self, "_device_info");
  if (info.is_none()) return "";
  return py::str(info.attr("DeviceName")).cast<std::string>();
}

glue::Coro start_unheld(py::object self_object) {
  PyObject* self = self_object.ptr();
  ContextState& state = state_of(self);
  if (state.stream.on()) co_return py::bool_(true);
  // Cleared as it is switched on (the hold keeps other switches out meanwhile):
  // what the intake took or decoded before belongs to no stream and is never
  // handed on as the new one's.
  if (!begin_stream(self)) co_return py::bool_(true);
  state.intake_wake->fire();  // records waiting in the parsed queue go out again
  std::optional<py::error_already_set> failed;
  try {
    co_await ask_sensor(self, true);
    co_return py::bool_(true);
  } catch (py::error_already_set& failure) {
    if (!failure.matches(PyExc_Exception)) {  // a cancellation passes as it is, at once
      end_at_once(self);
      throw;
    }
    failed.emplace(std::move(failure));
  } catch (...) {
    end_at_once(self);
    throw;
  }
  // A start that did not reach the sensor is not remembered as started, and the recording marks its end with what
  // it handed on meanwhile: a replay decodes no more than it did.
  co_await end_counted(self_object);
  throw *failed;
}

// Waits until the intake has handed on everything that arrived before the
// sensor's answer to the stop: the stream is still on meanwhile, so those
// records are decoded and go out. Without a running intake, or once the stop
// has waited its bound since `began`, what is left is discarded here: False
// then (after the bound, warned of).
glue::Coro drain_after_stop(py::object self_object, double began) {
  PyObject* self = self_object.ptr();
  const std::shared_ptr<ContextState> state = shared_state(self);
  const std::uint64_t ticket = ask_drain(*state);
  core::ProgressBound bound(began, kDrainQuietSeconds, kMaxDrainSeconds);
  while (state->decoder.running().load() && state->drain_done.load() < ticket) {
    if (state->intakes_running.load() == 0) {
      discard_waiting_raw(self);
      co_return py::bool_(false);
    }
    const double now = state->clock.now();
    bound.moved(state->decoder.last_progress_time());
    if (bound.over(now)) {
      const std::size_t left = discard_waiting_raw(self);
      sdklog::warning(kTag, "Stop stream " + device_name(self) + ": the intake left " + std::to_string(left) +
                                " raw items after " + core::seconds_text(bound.waited(now)) + " s; discarded");
      co_return py::bool_(false);
    }
    co_await asyncio_sleep()(kDrainLook);
  }
  co_return py::bool_(true);
}

// The stream stays on while the sensor is asked to stop and until the intake
// has handed on what it sent before: a stop never drops the stream's tail.
// Whatever happens, the stream is off afterwards; but a restart's stop that
// the sensor refused leaves it on, as the sensor's stream is.
glue::Coro stop_unheld(py::object self_object, OnRefusal on_refusal = OnRefusal::EndStream) {
  PyObject* self = self_object.ptr();
  ContextState& state = state_of(self);
  if (!state.stream.on()) co_return py::bool_(true);
  double answered = 0;
  bool asked = false;
  bool drained = false;
  std::optional<py::error_already_set> failed;
  try {
    co_await ask_sensor(self, false);
    asked = true;
    // Its bound counts from the sensor's answer: a slow answer leaves the drain its whole time.
    answered = state.clock.now();
    drained = glue::truth(co_await drain_after_stop(self_object, answered));
  } catch (py::error_already_set& failure) {
    if (on_refusal == OnRefusal::KeepStream && !asked && sensor_refused(failure)) throw;
    failed.emplace(std::move(failure));
  }
  state.stream.switch_off();
  state.intake_wake->fire();
  // A burst decoded before the switch hands its records on before the stream's are counted, within the same
  // bound (a failed stop's from now): the count is then what the stop's answer reports.
  if (drained) {
    co_await drain_after_stop(self_object, answered);
  } else if (failed && failed->matches(PyExc_Exception)) {
    co_await drain_after_stop(self_object, state.clock.now());
  }
  // The recording says how many records the stream handed on: a replay hands on no more.
  mark_stream(self, core::recording::StreamEvent::Stop, state.stream_records.count());
  if (failed) {
    if (!failed->matches(PyExc_Exception)) throw *failed;  // a cancellation passes as it is
    glue::raise_error(PyExc_RuntimeError, "Stop stream " + device_name(self) + " fail: " + error_text(*failed));
  }
  co_return py::bool_(true);
}

// A user's start or stop: it waits for a restart that holds the stream, and
// one that changes the stream makes a restart scheduled before it give up.
glue::Coro switch_stream(py::object self_object, bool start) {
  auto state = shared_state(self_object.ptr());
  StreamControlHold hold(state);
  while (!hold.try_take()) co_await hold_released(state);
  state->stream.note_user_switch(start);
  if (start) co_return co_await start_unheld(self_object);
  co_return co_await stop_unheld(self_object);
}

// The worker's start or stop for the user, as switch_stream, but what it leaves is what the sensor most likely does:
// a stop the sensor refused leaves the stream running as it was; any other failed stop, and a failed start the
// sensor did not refuse, end the stream, and the sensor, which may send on what it was asked, is asked to stop.
glue::Coro switch_for_user(py::object self_object, bool start) {
  PyObject* self = self_object.ptr();
  auto state = shared_state(self);
  StreamControlHold hold(state);
  while (!hold.try_take()) co_await hold_released(state);
  state->stream.note_user_switch(start);
  std::optional<py::error_already_set> failed;
  try {
    if (start) co_return co_await start_unheld(self_object);
    co_return co_await stop_unheld(self_object, OnRefusal::KeepStream);
  } catch (py::error_already_set& failure) {
    if (!failure.matches(PyExc_Exception)) throw;
    failed.emplace(std::move(failure));
  }
  if (!start && state->stream.on()) {
    glue::raise_error_from(
        PyExc_RuntimeError,
        "Stop stream " + device_name(self) + " refused: " + error_text(*failed) + "; the stream runs on",
        failed->value());
  }
  if (start && sensor_refused(*failed)) throw *failed;
  co_await stop_asked_again(self_object, start ? "After a failed start" : "After a failed stop");
  throw *failed;
}

glue::Coro restart_streaming(py::object self_object) {
  PyObject* self = self_object.ptr();
  auto state = shared_state(self);
  if (!state->stream.begin_restart()) co_return py::none();
  struct Guard {
    ContextState& state;
    ~Guard() { state.stream.end_restart(); }
  } guard{*state};
  const std::string mac = mac_text(self);
  const std::uint64_t epoch = state->stream.epoch();
  try {
    sdklog::warning(kTag, "Illegal package index jump persisted > 5s, restarting data notification for " + mac);
    StreamControlHold hold(state);
    while (!hold.try_take()) co_await hold_released(state);
    if (!state->stream.restart_applies(epoch)) {
      sdklog::debug(kTag, "Stream restart for " + mac + " dropped: the stream was switched meanwhile");
      co_return py::none();
    }
    co_await stop_unheld(self_object);
    co_await start_unheld(self_object);
    state->decoder.jump_clock().stop();
  } catch (py::error_already_set& failure) {
    glue::log_or_rethrow(failure, kTag, "Restart streaming failed for " + mac + ": " + error_text(failure));
  }
  co_return py::none();
}

// set_param's restart of a running stream, so that the sensor and the decoder
// take the switches and filters the context now holds: the stream stopped, the
// subscription sent again when `resubscribe`, and the stream started, all
// under the hold. A failure leaves a stream that is what its flag says: a stop
// that the sensor refused leaves its stream running as it was, with notify_map
// back at the switches it runs with; any other failure ends the stream, its
// end marked in the recording, and the sensor is asked to stop as far as it
// answers. Raises the first failure, its text saying which it left.
glue::Coro restart_with_switches(py::object self_object, bool resubscribe) {
  PyObject* self = self_object.ptr();
  const std::shared_ptr<ContextState> state = shared_state(self);
  StreamControlHold hold(state);
  while (!hold.try_take()) co_await hold_released(state);
  const auto subscribe = [&] { return glue::call_method(device_of(self), "set_subscription", notify_flags(self)); };
  if (!state->stream.on()) {  // ended meanwhile: nothing runs to restart
    if (resubscribe) co_await subscribe();
    co_return py::none();
  }
  std::optional<py::error_already_set> failed;
  try {
    co_await stop_unheld(self_object, OnRefusal::KeepStream);
  } catch (py::error_already_set& failure) {
    if (!failure.matches(PyExc_Exception)) throw;
    failed.emplace(std::move(failure));
  }
  if (failed && state->stream.on()) {
    restore_stream_switches(self);
    rebuild_notify_flags(self);
    glue::raise_error_from(PyExc_RuntimeError,
                           "Stop stream " + device_name(self) + " refused: " + error_text(*failed) +
                               "; the stream runs on with the switches it had",
                           failed->value());
  }
  if (!failed) {
    try {
      if (resubscribe) co_await subscribe();
      co_await start_unheld(self_object);
      co_return py::none();
    } catch (py::error_already_set& failure) {
      if (!failure.matches(PyExc_Exception)) throw;
      failed.emplace(std::move(failure));
    }
  }
  // The sensor may still send: on the subscription just sent, or a start or stop it took without an answer.
  co_await stop_asked_again(self_object, "After a failed restart");
  glue::raise_error_from(PyExc_RuntimeError, error_text(*failed) + "; the stream stopped", failed->value());
}

unsigned filter_switch(const py::dict& filters) {
  unsigned value = 0;
  for (const FilterBit& row : kFilterBits) {
    if (!filters.contains(row.key)) continue;
    py::object entry = filters[row.key];
    if (PyUnicode_Check(entry.ptr()) && PyUnicode_CompareWithASCIIString(entry.ptr(), "ON") == 0) value |= row.bit;
  }
  return value;
}

glue::Coro set_filter(py::object self_object, py::str filter, py::str value) {
  PyObject* self = self_object.ptr();
  py::object filters = field(self, "filter_map");
  if (py::len(filters) == 0) co_return py::str("ERROR: Filter not supported on this device");
  filters[filter] = value;
  try {
    py::object answer = co_await glue::call_method(device_of(self), "set_firmware_filter_switch",
                                                   py::int_(filter_switch(py::dict(filters))));
    co_return py::str(answer.is_none() ? "ERROR: not success" : "OK");
  } catch (py::error_already_set& failure) {
    const std::string text = error_text(failure);
    glue::log_or_rethrow(failure, kTag, "setFilter failed: " + text);
    co_return py::str("ERROR: " + text);
  }
}

py::object method_set_filter(PyObject* self, glue::Arguments<2> arguments) {
  const auto [filter, value] = arguments;
  py::str key = glue::exact_str(filter, "filter");
  py::str text = glue::exact_str(value, "value");
  return set_filter(py::reinterpret_borrow<py::object>(self), key, text).named("OmbrelDataCtx.setFilter").to_python();
}

py::object method_restart_streaming(PyObject* self, glue::Arguments<0>) {
  return restart_streaming(py::reinterpret_borrow<py::object>(self))
      .named("OmbrelDataCtx._restart_streaming")
      .to_python();
}

}  // namespace

py::object method_start_streaming(PyObject* self, glue::Arguments<0>) {
  return switch_stream(py::reinterpret_borrow<py::object>(self), true)
      .named("OmbrelDataCtx.start_streaming")
      .to_python();
}

py::object method_stop_streaming(PyObject* self, glue::Arguments<0>) {
  return switch_stream(py::reinterpret_borrow<py::object>(self), false)
      .named("OmbrelDataCtx.stop_streaming")
      .to_python();
}

py::object method_switch_for_user(PyObject* self, glue::Arguments<1> arguments) {
  const auto [start] = arguments;
  return switch_for_user(py::reinterpret_borrow<py::object>(self), glue::truth(start))
      .named("OmbrelDataCtx._switch_for_user")
      .to_python();
}

py::object method_restart_with_switches(PyObject* self, glue::Arguments<1> arguments) {
  const auto [resubscribe] = arguments;
  return restart_with_switches(py::reinterpret_borrow<py::object>(self), glue::truth(resubscribe))
      .named("OmbrelDataCtx._restart_with_switches")
      .to_python();
}

// A replay's stream, as its recording marks the live one: it starts with the
// clear of a start and the switches the live decoder held (None: the table's
// own), hands on at most `budget` records (None: as many as it makes), and it
// ends once its intake has handed on what it was fed. A replay's context has no
// device object to ask.
py::object method_begin_replayed_stream(PyObject* self, glue::Arguments<2> arguments) {
  const auto [budget, switches] = arguments;
  std::uint64_t most = core::data_context::StreamRecords::kNoBudget;
  if (!py::handle(budget).is_none()) {
    most = static_cast<std::uint64_t>(
        glue::int_within(budget, "budget", 0, std::numeric_limits<std::int64_t>::max(), "a count of records, or None"));
  }
  if (switches && !switches.is_none()) {
    set_notify_switches(
        self, static_cast<std::uint32_t>(glue::int_within(switches, "switches", 0, core::recording::kStreamSwitchMask,
                                                          "a set of stream switches, or None")));
  }
  begin_stream(self, most);
  state_of(self).intake_wake->fire();
  return py::none();
}

py::object method_end_replayed_stream(PyObject* self, glue::Arguments<0>) {
  ContextState& state = state_of(self);
  state.stream.switch_off();
  state.intake_wake->fire();
  return py::none();
}

void add_stream_control_constants(py::module_& module) { module.attr("_STREAM_HOLD_BOUND") = kHoldBound; }

void add_stream_control_methods(std::vector<PyMethodDef>& table) {
  table.push_back(glue::declare_method<&method_start_streaming>(
      "start_streaming", "Empties what an earlier stream left and starts the sensor's stream."));
  table.push_back(glue::declare_method<&method_stop_streaming>(
      "stop_streaming", "Stops the sensor's stream and waits, a bounded time, for the raw queue to be taken out."));
  table.push_back(glue::declare_method<&method_set_filter>("setFilter", {"filter", "value"},
                                                           "Stores a filter switch and sends all four to the sensor."));
  table.push_back(glue::declare_method<&method_begin_replayed_stream>(
      "_begin_replayed_stream", {"budget", "switches=None"},
      "A replay's stream starts as a live start clears, with the switches given (None: the table's own): at most "
      "budget records (None: no bound)."));
  table.push_back(glue::declare_method<&method_end_replayed_stream>(
      "_end_replayed_stream", "A replay's stream ends: nothing more is decoded until the next begins."));
  table.push_back(glue::declare_method<&method_switch_for_user>(
      "_switch_for_user", {"start"},
      "The user's start (start true) or stop of the stream: a stop the sensor refused leaves the stream running; any "
      "other failure ends it, and the sensor is asked to stop unless it refused the start."));
  table.push_back(glue::declare_method<&method_restart_with_switches>(
      "_restart_with_switches", {"resubscribe"},
      "set_param's restart of a running stream (the subscription sent again between its stop and start when "
      "resubscribe); a failure leaves the stream running as it was when the sensor refused the stop, else ended."));
  table.push_back(glue::declare_method<&method_restart_streaming>(
      "_restart_streaming",
      "Stops and starts the stream after a lasting package-index jump; a restart already running makes it end at "
      "once."));
}

}  // namespace sensor::velmora
