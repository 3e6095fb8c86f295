/*
 * Runs each sensor's connect, disconnect, cleanup, reconnect and data loop for the worker, keyed
 * by MAC. A connect runs on the shared loop under the sensor's connect lock and steps through the
 * core's ConnectProcedure, then enters the sensor into the worker's dicts and its SensorBook. A
 * user's disconnect and a link loss both end in cleanup under the sensor's cleanup lock, which
 * runs the core's teardown steps; a link loss then starts watch_link_down, which may call
 * schedule_reconnect. Reconnect requests are counted and marked pending in the book's reconnect
 * records, mirrored by a dict view in _reconnect_info, and each attempt replays the record's saved
 * command through do_connect.
 */
#include "sensors.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cleanup_lock.hpp"
#include "core/worker/connect_plan.hpp"
#include "core/worker/protocol.hpp"
#include "core/worker/reconnect_policy.hpp"
#include "core/worker/sensor_scan.hpp"
#include "core/worker/sensor_session.hpp"
#include "core/worker/teardown_plan.hpp"
#include "data_loop.hpp"
#include "device_calls.hpp"
#include "host.hpp"
#include "loop_threads.hpp"
#include "methods.hpp"
#include "publish.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/host_calls.hpp"
#include "pyglue/sdk_log.hpp"
#include "scanning.hpp"
#include "sensor_book.hpp"
#include "steps.hpp"
#include "worker_access.hpp"

namespace sensor::tarnik {

namespace {

namespace worker = core::worker;
using worker::ConnectEvent;
using worker::ReconnectEvent;
using worker::SensorState;
using worker::TeardownStep;
using Seconds = worker::ReconnectBackoff::Seconds;

// These are the Python method names that add_sensor_methods registers the coroutines under;
// call_command_method and call_sensor_method are given the same names when calling them.
constexpr char kConnectName[] = "_do_connect";
constexpr const char* kDisconnectName = worker::kHandlerName<worker::CommandKind::Disconnect>;
constexpr char kReconnectName[] = "_do_reconnect";
constexpr char kDataLoopName[] = "_device_data_loop";
constexpr char kCleanupName[] = "_cleanup_device";

// The state is written twice: into the SensorBook, which do_disconnect reads, and as text into
// _device_states. Publishing is separate, through publish_state.
void set_state(py::handle self, const py::str& mac, SensorState state) {
  sensor_book(self).set_state(text_of(mac), state);
  map_of(self, "_device_states")[mac] = str_of(worker::state_text(state));
}

// Publishing only reports the state. It does not record it, so callers pair it with set_state
// where the state must also be kept.
void publish_state(py::handle self, const py::str& mac, SensorState state) {
  publish_message(*worker_outbound(self), "state_changed",
                  {{"device_mac", mac}, {"state", str_of(worker::state_text(state))}});
}

// Wall-clock seconds since the epoch, compared with the device object's last_command_failure_time.
// Link timing in the book uses SensorBook::Clock instead.
double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// co_await of `awaitable` within `seconds`, as asyncio.wait_for does it.
py::object within(py::object awaitable, double seconds) { return glue::call(host().wait_for, awaitable, seconds); }

// ------------------------------------------------------------------ reconnect

glue::Coro do_reconnect(py::object self, py::str mac);
// do_connect and data_loop are defined further down but are used earlier, by do_reconnect and
// enter_sensor.
glue::Coro do_connect(py::object self, py::object command);
glue::Coro data_loop(py::object self, py::str mac);

// Sleeps the backoff on the loop it was submitted to, then runs one attempt. Cancelling its task
// during the sleep, as end_reconnects does, drops the attempt.
glue::Coro delayed_reconnect(py::object self, py::str mac, double wait) {
  co_await glue::call(host().sleep, wait);
  co_await do_reconnect(self, mac);
  co_return py::none();
}

// The sensor's reconnect record's view in _reconnect_info: its "task" is the pending attempt's future.
py::object record_view(py::handle self, const py::str& mac) { return map_get(map_of(self, "_reconnect_info"), mac); }

// The attempt of the record `generation`, shown by `view`, is over.
void attempt_over(py::handle self, const py::object& view, const std::string& name,
                  worker::ReconnectRecords::Generation generation) {
  // The book's pending mark is cleared with the generation the attempt was started under, so the
  // clear is tied to that attempt's record.
  view[py::str("task")] = py::none();
  sensor_book(self).reconnects.set_pending(name, generation, false);
}

// A reconnect request: counted and scheduled on the main loop after the
// sensor's backoff, or refused as the policy says.
void schedule_reconnect(py::handle self, const py::str& mac) {
  const py::object record = record_view(self, mac);
  // The limit is read from the tarnik module on every request, so a change to that attribute
  // applies to the next request.
  const auto most = glue::host_int64(host().tarnik.attr("_MAX_RECONNECT_ATTEMPTS"), "_MAX_RECONNECT_ATTEMPTS");
  const std::string name = text_of(mac);
  // The book both counts and decides. Only Taken goes on; Exhausted is logged, and every other
  // verdict returns without a line.
  const auto [plan, generation] = sensor_book(self).reconnects.request(name, most);
  if (plan.verdict == worker::RequestVerdict::Exhausted) {
    sdklog::error(kTag, worker::reconnect_log(ReconnectEvent::Exhausted, name));
  }
  if (plan.verdict != worker::RequestVerdict::Taken) return;
  // The request is pending from its count; until its attempt is submitted, however this call ends, the mark is
  // this call's to clear.
  struct Unsubmitted {
    worker::ReconnectRecords& records;
    const std::string& name;
    worker::ReconnectRecords::Generation generation;
    // This flag flips only after submit returns, so a throw while building or submitting the
    // attempt still lets the destructor clear the mark.
    bool submitted = false;
    ~Unsubmitted() {
      if (!submitted) records.set_pending(name, generation, false);
    }
  } unsubmitted{sensor_book(self).reconnects, name, generation};
  // The count is written before the loop check, so the view shows it even when no attempt can be
  // scheduled.
  record[py::str("attempts")] = py::int_(plan.attempt);
  sdklog::info(kTag, worker::reconnect_log(ReconnectEvent::Scheduled, name, std::to_string(plan.attempt)));
  const py::object loop = self.attr("_main_event_loop");
  // Without an open main loop nothing is scheduled. The guard's destructor clears the pending
  // mark, so a later request can be taken again.
  if (!glue::loop_open(loop)) {
    sdklog::error(kTag, worker::reconnect_log(ReconnectEvent::NoMainLoop, name));
    return;
  }
  const Seconds first(setting("_RECONNECT_DELAY_SECONDS"));
  const Seconds ceiling(setting("RECONNECT_BACKOFF_LIMIT"));
  // The wait comes from the sensor's backoff in the book, bounded by the first delay and the
  // ceiling, both in seconds.
  const double wait = sensor_book(self).next_reconnect_wait(name, first, ceiling).count();
  try {
    py::object attempt = delayed_reconnect(py::reinterpret_borrow<py::object>(self), mac, wait)
                             .named("Tarnik._delayed_reconnect")
                             .to_python();
    // The future returned by submit is kept as the view's "task" so that end_reconnects can cancel
    // the pending attempt.
    const py::object task = submit(attempt, loop);
    unsubmitted.submitted = true;  // from here the attempt's end clears the mark
    record[py::str("task")] = task;
  } catch (py::error_already_set& error) {
    glue::log_or_rethrow(
        error, kTag,
        worker::reconnect_log(ReconnectEvent::ScheduleFailed, name, failure_text(error).cast<std::string>()));
    // The mark is the guard's to clear: a submitted attempt keeps it until its own end.
    if (!unsubmitted.submitted) record[py::str("task")] = py::none();
  }
}

// The connect it runs opens the sensor's next record: the attempt's own, read here, is the one it ends.
glue::Coro do_reconnect(py::object self, py::str mac) {
  const std::string name = text_of(mac);
  const py::object record = record_view(self, mac);
  const auto held = sensor_book(self).reconnects.find(name);
  // The decision rests on three facts: whether a record exists, whether a user's disconnect ended
  // it, and whether a device object is present. Dropped returns leaving the mark as it is;
  // Connected ends the attempt without connecting.
  switch (worker::attempt_start(held.has_value(), held && held->record.normal_disconnect,
                                !map_get(map_of(self, "_zentors"), mac).is_none())) {
    case worker::AttemptStart::Dropped: co_return py::none();
    case worker::AttemptStart::Connected: attempt_over(self, record, name, held->generation); co_return py::none();
    case worker::AttemptStart::Connect: break;
  }
  // The attempt number comes from the book's record as found above, not from the view.
  sdklog::info(kTag, worker::reconnect_log(ReconnectEvent::Attempting, name, std::to_string(held->record.attempts)));
  try {
    // The record's saved "cmd" is replayed through call_command_method, so the attempt is answered
    // like any connect. do_connect answers its own timeouts; only what it lets through reaches the
    // catch below.
    co_await call_command_method<kConnectName, do_connect>(self, map_get(record, "cmd"));
  } catch (py::error_already_set& error) {
    // The attempt's mark is cleared before the next request is counted. If log_or_rethrow
    // rethrows, no new request is made.
    attempt_over(self, record, name, held->generation);
    glue::log_or_rethrow(
        error, kTag,
        worker::reconnect_log(ReconnectEvent::AttemptFailed, name, failure_text(error).cast<std::string>()));
    schedule_reconnect(self, mac);
    co_return py::none();
  }
  attempt_over(self, record, name, held->generation);
  co_return py::none();
}

// After a user's disconnect: no automatic attempt follows, and a pending one is cancelled.
void end_reconnects(py::handle self, const py::str& mac, bool forget) {
  // The record is read before the book's end, so its view can still be marked even when forget
  // pops it from the dict.
  const py::dict records = map_of(self, "_reconnect_info");
  const py::object record = map_get(records, mac);
  // When the book has nothing to end, the view is left untouched.
  if (!sensor_book(self).reconnects.end(text_of(mac), forget)) return;
  record[py::str("normal_disconnect")] = true;
  const py::object task = map_get(record, "task");
  if (!task.is_none()) {
    glue::try_step([&] { glue::cancel(task); });  // a failed cancel is not worth a line
    record[py::str("task")] = py::none();
  }
  // With forget set, the view goes too. do_disconnect passes true for a link already down; the
  // user teardown passes false.
  if (forget) map_pop(records, mac);
}

// Once the link has been down for `down` seconds: a reconnect request when it
// is still down and the device object's last command failed recently enough.
// `failure_clock` reads that failure's time and holds nothing else of the device
// object, so the lost connection's objects go at once instead of growing old here.
glue::Coro watch_link_down(py::object self, py::str mac, py::object failure_clock, double down) {
  // After the wait, nothing happens once exit is requested or a device object is present again for
  // this MAC, for example after a reconnect.
  co_await glue::call(host().sleep, down);
  if (worker_outbound(self)->exit_requested() || !map_get(map_of(self, "_zentors"), mac).is_none()) {
    co_return py::none();
  }
  // A device object without a _failure_clock, or a clock that returns None, counts as having no
  // recorded failure.
  const py::object failed = failure_clock.is_none() ? py::none() : glue::call(failure_clock);
  std::optional<double> failure;
  if (!failed.is_none()) failure = glue::host_float(failed, "last_command_failure_time");
  // The core rule weighs the last failure's time against now and RECENT_FAILURE_WINDOW. When it
  // declines, this loss brings no reconnect.
  if (!worker::loss_asks_reconnect(failure, wall_seconds(), setting("RECENT_FAILURE_WINDOW"))) {
    co_return py::none();
  }
  sdklog::warning(kTag, worker::reconnect_log(ReconnectEvent::AfterCommandFailure, text_of(mac)));
  schedule_reconnect(self, mac);
  co_return py::none();
}

// A link loss ends the sensor's stable spell and starts the watch of its link.
void after_link_loss(py::handle self, const py::str& mac, const py::object& zentor) {
  const Seconds stable(setting("RECONNECT_STABLE_LINK"));
  // The book is given the loss time and the RECONNECT_STABLE_LINK span, to judge the spell that
  // just ended.
  sensor_book(self).link_lost(text_of(mac), SensorBook::Clock::now(), stable);
  const py::object loop = self.attr("_main_event_loop");
  // The book is updated even when no watch can start: after an exit request or with the main loop
  // closed, the watch is skipped.
  if (worker_outbound(self)->exit_requested() || !glue::loop_open(loop)) {
    return;
  }
  submit(watch_link_down(py::reinterpret_borrow<py::object>(self), mac,
                         glue::attribute_or_none(zentor, "_failure_clock"), setting("LINK_DOWN_BEFORE_RECONNECT"))
             .named("Tarnik._watch_link_down")
             .to_python(),
         loop);
}

// ------------------------------------------------------------------ teardown

void drain(const py::object& raw) {
  // A None buffer means there is nothing to drain. The size is read once, so at most that many
  // items are taken: with qsize 3, three get_nowait calls at most, even if more arrive meanwhile.
  if (raw.is_none()) return;
  const auto left = glue::call_method(raw, "qsize").cast<std::int64_t>();
  for (std::int64_t i = 0; i < left; ++i) {
    if (!glue::try_step([&] { glue::call_method(raw, "get_nowait"); })) return;  // empty already
  }
}

// The steps of `kind` for the sensor; `zentor` is its device object while it is
// connected, else None. Each step's failure is logged and the next one runs.
glue::Coro tear_down(py::object self, py::str mac, worker::Teardown kind, py::object zentor) {
  // Without a device object, every step for which needs_link holds is skipped.
  const bool linked = !zentor.is_none();
  for (const TeardownStep step : worker::teardown_steps(kind)) {
    if (!linked && worker::needs_link(step)) continue;
    // Each step has its own catch, so a failed step is logged through log_or_rethrow and the loop
    // goes on with the next one.
    try {
      switch (step) {
        case TeardownStep::MarkUserDisconnect: end_reconnects(self, mac, false); break;
        case TeardownStep::CancelBattery: cancel_task(self, mac, "_battery_tasks", "_event_loops"); break;
        case TeardownStep::StopStream: {
          const py::object context = map_get(map_of(self, "_data_ctxs"), mac);
          if (!context.is_none() && glue::truth(glue::get_attribute(context, "isDataTransfering"))) {
            // The stream is stopped only while the context reports a transfer. STOP_STREAM_TIMEOUT
            // bounds the wait, and a timeout surfaces as this step's failure.
            co_await within(turn_stream(context, false), setting("STOP_STREAM_TIMEOUT"));
          }
          break;
        }
        case TeardownStep::CancelDataTask: cancel_task(self, mac, "_data_tasks", "_data_event_loops"); break;
        case TeardownStep::CloseLink: co_await within(close_link(zentor), setting("LINK_CLOSE_TIMEOUT")); break;
        case TeardownStep::DrainRaw: drain(map_get(map_of(self, "_raw_bufs"), mac)); break;
        case TeardownStep::CloseContext: {
          const py::dict contexts = map_of(self, "_data_ctxs");
          const py::object context = map_get(contexts, mac);
          if (context.is_none()) break;
          // The context is popped whether close_object succeeds or fails, so later steps and
          // teardowns do not meet it again; the failure is then rethrown to be logged.
          try {
            glue::close_object(context);
          } catch (py::error_already_set&) {
            map_pop(contexts, mac);
            throw;
          }
          map_pop(contexts, mac);
          break;
        }
        // This step only records Disconnected in the state maps. cleanup publishes it after the
        // lock is released.
        case TeardownStep::ForgetSensor:
          map_pop(map_of(self, "_zentors"), mac);
          map_pop(map_of(self, "_raw_bufs"), mac);
          set_state(self, mac, SensorState::Disconnected);
          break;
        case TeardownStep::ReleaseDongle: release_dongle(self, mac); break;
        case TeardownStep::ForgetReconnect:
          // Both the book's record and its dict view are dropped, so the next connect opens a
          // fresh record.
          sensor_book(self).reconnects.forget(text_of(mac));
          map_pop(map_of(self, "_reconnect_info"), mac);
          break;
      }
    } catch (py::error_already_set& error) {
      glue::log_or_rethrow(error, kTag, "Unexpected error");
    }
  }
  co_return py::none();
}

// The part of a cleanup under the sensor's lock: the device object it tore
// down (None: none was linked), or False where the cleanup does not run.
glue::Coro cleanup_held(py::object self, py::str mac, bool user, std::uintptr_t expected) {
  // An `expected` of 0 accepts whatever device object is present. Otherwise the addresses are
  // compared: a link-loss callback from connection A that fires after B was entered sees B's
  // address, not A's, and cleanup_scope decides from that mismatch.
  py::object zentor = map_get(map_of(self, "_zentors"), mac);
  const worker::CleanupScope scope = worker::cleanup_scope(
      user, !zentor.is_none(), expected == 0 || reinterpret_cast<std::uintptr_t>(zentor.ptr()) == expected);
  // False marks that the cleanup did not run, which keeps it apart from None, meaning it ran with
  // nothing linked.
  if (!scope.runs) co_return py::bool_(false);
  // A scope that runs unlinked drops the device object, so tear_down skips the steps that need a
  // link.
  if (!scope.linked) zentor = py::none();
  co_await tear_down(self, mac, user ? worker::Teardown::UserDisconnect : worker::Teardown::LinkLoss, zentor);
  co_return zentor;
}

// A sensor's cleanup under its lock. `expected`: the device object a link-loss
// callback belongs to; its cleanup acts only while that object is connected.
glue::Coro cleanup(py::object self, py::str mac, bool user, std::uintptr_t expected) {
  // With no cleanup lock for the MAC, nothing is torn down and nothing is published.
  const py::object lock = map_get(map_of(self, "_cleanup_locks"), mac);
  if (lock.is_none()) co_return py::none();
  const py::object zentor = co_await holding(lock, cleanup_held(self, mac, user, expected));
  // py::bool_(false) is Python's single False object, so the identity check finds the value that
  // cleanup_held returns when it does not run.
  if (zentor.is(py::bool_(false))) co_return py::none();
  publish_state(self, mac, SensorState::Disconnected);
  // Only a link loss goes on to the watch. The device object torn down supplies its failure clock,
  // and it is None when none was linked.
  if (!user) after_link_loss(self, mac, zentor);
  co_return py::none();
}

// ------------------------------------------------------------------ connect

// The link-loss callback of one connection: it hands that connection's cleanup to the sensor's command loop.
py::object link_loss_callback(py::object self, py::str mac, std::uintptr_t zentor) {
  // The callback captures only the device object's address, compared in cleanup_held, so it does
  // not keep the object alive. Its argument is ignored, and the cleanup is dropped when the
  // sensor's command loop is not open.
  return py::cpp_function([self, mac, zentor](py::handle) {
    const py::object loop = open_command_loop(self, mac);
    if (loop.is_none()) return;
    guarded_step([&] { submit(cleanup(self, mac, false, zentor).named("Tarnik._cleanup_device").to_python(), loop); });
  });
}

// The message is built here rather than through answer so that it can carry chip_type, the chip
// enum as an int.
void answer_connected(py::handle self, const py::object& command, worker::Chip chip) {
  publish_message(*worker_outbound(self), "command_result",
                  {{"cmd_id", map_get(command, "cmd_id")},
                   {"device_mac", map_get(command, "device_mac")},
                   {"success", py::bool_(true)},
                   {"result", py::bool_(true)},
                   {"chip_type", py::int_(static_cast<int>(chip))}});
}

// A failed attempt: "Disconnected" before the answer, whose "error" says why when `error` is not None.
void answer_failed_attempt(py::handle self, const py::object& command, const py::str& mac, py::object result,
                           const py::object& error = py::none()) {
  // State is set and published before the answer, so listeners see Disconnected first.
  set_state(self, mac, SensorState::Disconnected);
  publish_state(self, mac, SensorState::Disconnected);
  if (error.is_none()) return answer(*worker_outbound(self), command, false, std::move(result));
  answer(*worker_outbound(self), command, false, std::move(result), {{"error", error}});
}

// The refusal of a connect whose `check` does not hold; one for want of a dongle says how the dongles are held, one
// without any service data what is missing.
void refuse_connect(py::handle self, const py::object& command, const worker::ConnectAction& action,
                    const py::object& service_data) {
  Outbound& outbound = *worker_outbound(self);
  // Empty service data gets the kNoServiceData error. Service data without a known service falls
  // through to the plain refusal below.
  if (action.check == worker::ConnectCheck::SensorService && !glue::truth(service_data)) {
    return answer(outbound, command, false, str_of(action.result), {{"error", str_of(worker::kNoServiceData)}});
  }
  if (action.check != worker::ConnectCheck::DongleFree) return answer(outbound, command, false, str_of(action.result));
  const py::object backend = self.attr("_ble_backend");
  // The error text is built from three counts: the backend's transport specs, its busy entries,
  // and the worker's dongle assignments.
  const std::string shortage =
      worker::dongle_shortage(py::len(backend.attr("transport_specs")), py::len(backend.attr("_busy")),
                              py::len(map_of(self, "_dongle_assignments")));
  answer(outbound, command, false, str_of(action.result), {{"error", py::str(shortage)}});
}

// Service data that is not a dict counts as having no entry, and so does a key mapped to None.
bool entry_present(const py::object& map, const char* key) {
  return PyDict_Check(map.ptr()) && !map_get(map, key).is_none();
}

// The procedure once the link is up: enter the sensor, build its context and data loop, report it.
void enter_sensor(py::handle self, const py::object& command, const py::str& mac, const py::object& zentor,
                  const py::object& raw, worker::Chip chip) {
  map_of(self, "_zentors")[mac] = zentor;
  map_of(self, "_raw_bufs")[mac] = raw;
  set_state(self, mac, SensorState::Connected);
  // The view's attempts go back to 0 only when the book says this connect ended a reconnect
  // record's count.
  if (sensor_book(self).reconnects.connected(text_of(mac))) record_view(self, mac)[py::str("attempts")] = py::int_(0);
  sensor_book(self).link_up(text_of(mac), SensorBook::Clock::now());
  const py::object owner = py::reinterpret_borrow<py::object>(self);
  py::dict keywords;
  // The callback holds the worker strongly, for as long as the context keeps it.
  keywords["on_reconnect_request"] = py::cpp_function([owner, mac] { schedule_reconnect(owner, mac); });
  const py::object context_class = glue::import_module("sensor.velmora").attr("OmbrelDataCtx");
  map_of(self, "_data_ctxs")[mac] = glue::call_with_keywords(context_class, py::make_tuple(zentor, mac, raw), keywords);
  const py::object serving = call_sensor_method<kDataLoopName, data_loop>(self, mac);
  const py::object data_event_loop = map_get(map_of(self, "_data_event_loops"), mac);
  // The data task runs on the sensor's own data loop. Its future is kept in _data_tasks for the
  // CancelDataTask step.
  map_of(self, "_data_tasks")[mac] = submit(serving, data_event_loop);
  publish_state(self, mac, SensorState::Connected);
  // Connected and then Ready are published, and the answer with the chip type is sent last.
  publish_state(self, mac, SensorState::Ready);
  sdklog::debug(kTag, worker::connect_log(ConnectEvent::Entered, text_of(mac)));
  answer_connected(self, command, chip);
}

// Undoes a connect whose link came up, under the sensor's cleanup lock.
glue::Coro roll_back(py::object self, py::str mac, py::object zentor) {
  // The cleanup lock is taken while the connect lock is already held, so the rollback cannot
  // interleave with a link-loss cleanup of the same sensor.
  co_await holding(map_get(map_of(self, "_cleanup_locks"), mac),
                   tear_down(self, mac, worker::Teardown::ConnectRollback, zentor));
  co_return py::none();
}

// The sensor's reconnect record, opened with this command.
void open_record(py::handle self, const py::object& command, const py::str& mac) {
  // The book's record and its view are opened together. The command is kept so that reconnect
  // attempts can replay it.
  sensor_book(self).reconnects.open(text_of(mac));
  py::dict record;
  record["cmd"] = command;
  record["attempts"] = 0;
  record["task"] = py::none();
  record["normal_disconnect"] = false;
  map_of(self, "_reconnect_info")[mac] = record;
}

bool client_connected(const py::object& zentor) {
  const py::object client = glue::get_attribute(zentor, "client");
  // A device object counts as connected only when its client is truthy and that client reports
  // is_connected.
  return glue::truth(client) && glue::truth(glue::get_attribute(client, "is_connected"));
}

// The procedure under the sensor's connect lock, step by step as the core's
// ConnectProcedure says; every outcome is answered here.
glue::Coro connect_locked(py::object self, py::object command, py::str mac, py::object service_data) {
  using Kind = worker::ConnectAction::Kind;
  const std::shared_ptr<Outbound> outbound = worker_outbound(self);
  // The procedure starts out knowing whether a device object is already present for the MAC.
  worker::ConnectProcedure procedure(!map_get(map_of(self, "_zentors"), mac).is_none());
  py::object command_loop, shared_loop, device, zentor, raw;
  std::optional<worker::ChipProfile> chip;
  std::pair<py::object, py::object> dongle;
  py::object failure = py::none();            // the text of the failure that the failed answer carries
  py::object reason = py::none();             // and its "error"
  std::optional<py::error_already_set> held;  // a failure that goes on once the rest is done
  // Each action's outcome goes back to the procedure through checked, made, linked or entered. The
  // loop leaves only at Done or by a throw.
  while (true) {
    const worker::ConnectAction action = procedure.next();
    switch (action.kind) {
      case Kind::AnswerConnected: answer(*outbound, command, true, py::bool_(true)); break;
      case Kind::OpenRecord: open_record(self, command, mac); break;
      case Kind::Check:
        switch (action.check) {
          case worker::ConnectCheck::LoopsReady:
            command_loop = map_get(map_of(self, "_event_loops"), mac);
            shared_loop = self.attr("_zentor_event_loop");
            // All three loops must exist: the sensor's command loop, the shared loop and the
            // sensor's data loop.
            procedure.checked(!command_loop.is_none() && !shared_loop.is_none() &&
                              !map_get(map_of(self, "_data_event_loops"), mac).is_none());
            break;
          case worker::ConnectCheck::SensorService:
            // The chip profile follows from which of the two service GUIDs are present. With
            // neither, the check fails.
            chip = worker::chip_profile(entry_present(service_data, worker::kServiceGuid.data()),
                                        entry_present(service_data, worker::kRfstarServiceGuid.data()));
            procedure.checked(chip.has_value());
            break;
          case worker::ConnectCheck::DeviceScanned:
            device = map_get(map_of(self, "_devices"), mac);
            procedure.checked(!device.is_none());
            break;
          case worker::ConnectCheck::DongleFree:
            // When a stopped scan still holds a dongle, the claim waits for those scans to end and
            // is then made once more.
            dongle = assign_dongle(self, mac);
            // A dongle that a stopped scan still holds comes back within moments.
            if (const py::object ended = stopped_scans_ended(self, dongle.first); !ended.is_none()) {
              co_await ended;
              dongle = assign_dongle(self, mac);
            }
            // With no _ble_backend the check holds whatever came back. Otherwise only an assigned
            // dongle spec passes.
            procedure.checked(self.attr("_ble_backend").is_none() || !dongle.first.is_none());
            break;
        }
        break;
      case Kind::Refuse: refuse_connect(self, command, action, service_data); break;
      case Kind::MakeDevice:
        try {
          raw = glue::call(glue::import_module("sensor.velmora").attr("BytesQueue"), worker::kRawQueueSize);
          const py::object chip_member =
              glue::call(glue::import_module("sensor.brisel").attr("BLEChipType"), static_cast<int>(chip->chip));
          py::dict keywords;
          keywords["client_kwargs"] = dongle.second;
          zentor =
              glue::call_with_keywords(glue::import_module("sensor.zentor").attr("Zentor"),
                                       py::make_tuple(device, str_of(chip->cmd_uuid), str_of(chip->data_uuid),
                                                      py::bool_(chip->rfstar), command_loop, shared_loop, chip_member),
                                       keywords);
        } catch (py::error_already_set& error) {
          // The error is kept, and made(false) lets the procedure order its rollback before PassOn
          // throws the error on.
          held = std::move(error);
        }
        procedure.made(!held);
        break;
      case Kind::Link: {
        worker::LinkOutcome outcome = worker::LinkOutcome::Up;
        try {
          // connect is given the link-loss callback bound to this device object's address, and the
          // raw queue.
          co_await glue::call_method(
              zentor, "connect", link_loss_callback(self, mac, reinterpret_cast<std::uintptr_t>(zentor.ptr())), raw);
          sdklog::debug(kTag, worker::connect_log(ConnectEvent::Returned, text_of(mac)));
        } catch (py::error_already_set& error) {
          // is_exception sorts the failure. Failed keeps its text and reason for the answer;
          // everything else becomes CutOff and is kept in held, to be thrown at PassOn.
          if (is_exception(error)) {
            sdklog::exception(kTag, worker::connect_log(ConnectEvent::LinkFailed, text_of(mac)));
            outcome = worker::LinkOutcome::Failed;
            failure = failure_text(error);
            reason = failure_reason(error);
          } else {
            outcome = worker::LinkOutcome::CutOff;
            held = std::move(error);
          }
        }
        // A connect that returns without a connected client counts as NotConnected.
        if (outcome == worker::LinkOutcome::Up && !client_connected(zentor)) {
          outcome = worker::LinkOutcome::NotConnected;
        }
        procedure.linked(outcome);
        break;
      }
      // LINK_CLOSE_TIMEOUT bounds the close. Quiet actions skip the log, and only what
      // glue::is_handled accepts against cancelled_error is swallowed; anything else leaves the
      // procedure.
      case Kind::CloseLink: try { co_await within(close_link(zentor), setting("LINK_CLOSE_TIMEOUT"));
        } catch (py::error_already_set& closing) {
          if (!action.quietly) glue::log_or_rethrow(closing, kTag, "Unexpected error");
          if (!glue::is_handled(closing, host().cancelled_error)) throw;
        }
        break;
      case Kind::ReleaseDongle: release_dongle(self, mac); break;
      // This is reached after the procedure's own undo actions, so the held error goes on only
      // once the rest is done.
      case Kind::PassOn: throw *held;
      case Kind::AnswerFailed:
        // An empty result means the answer carries the link or enter failure's text and reason.
        // Otherwise it carries the procedure's own result text.
        if (action.result.empty()) {
          answer_failed_attempt(self, command, mac, failure, reason);
        } else {
          answer_failed_attempt(self, command, mac, str_of(action.result));
        }
        break;
      case Kind::Enter: {
        bool entered = true;
        try {
          // A failed enter keeps its text and reason, so that the procedure can roll back and then
          // answer the failure.
          enter_sensor(self, command, mac, zentor, raw, chip->chip);
        } catch (py::error_already_set& error) {
          glue::log_or_rethrow(error, kTag, worker::connect_log(ConnectEvent::Failed, text_of(mac)));
          failure = failure_text(error);
          reason = failure_reason(error);
          entered = false;
        }
        procedure.entered(entered);
        break;
      }
      case Kind::RollBack: co_await roll_back(self, mac, zentor); break;
      case Kind::Done: co_return py::none();
    }
  }
}

// On the shared loop: one connect of a MAC at a time; a second waits, then finds it connected.
glue::Coro connect_procedure(py::object self, py::object command, py::str mac) {
  // Both modules are imported before any lock is taken, so a missing module fails here, before the
  // procedure starts.
  glue::import_module("sensor.zentor");
  glue::import_module("sensor.velmora");
  required(command, "device_address");
  py::object service_data = map_get(command, "service_data");
  // Missing service data becomes an empty dict, which the checks and the refusal both treat as no
  // service data.
  if (service_data.is_none()) service_data = py::dict();
  const py::dict locks = map_of(self, "_connect_locks");
  py::object lock = map_get(locks, mac);
  // Each MAC's lock is made on first use and kept. A second connect waits on it, then starts its
  // procedure already seeing the device object.
  if (lock.is_none()) {
    lock = glue::call(host().lock);
    locks[mac] = lock;
  }
  co_await holding(lock, connect_locked(self, command, mac, service_data));
  co_return py::none();
}

glue::Coro do_connect(py::object self, py::object command) {
  const py::str mac = glue::exact_str(required(command, "device_mac"), "device_mac");
  // An already connected sensor is answered with success on the caller's loop, without using the
  // shared loop.
  if (!map_get(map_of(self, "_zentors"), mac).is_none()) {
    answer(*worker_outbound(self), command, true, py::bool_(true));
    co_return py::none();
  }
  // The sensor's loops and the shared loop exist before the procedure is submitted, which its
  // LoopsReady check needs.
  ensure_device_loops(self, mac);
  const py::object loop = ensure_zentor_loop(self);
  const py::object submitted =
      submit(connect_procedure(self, command, mac).named("Tarnik._do_connect_inner").to_python(), loop);
  const std::string name = text_of(mac);
  try {
    // wrap_future makes the shared loop's future awaitable here, and CONNECT_TIMEOUT bounds the
    // whole procedure.
    co_await within(glue::call(host().wrap_future, submitted), setting("CONNECT_TIMEOUT"));
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_TimeoutError)) {
      sdklog::error(kTag, worker::connect_log(ConnectEvent::TimedOut, name));
      const py::str timeout = str_of(worker::kConnectTimeout);
      // Whether a device object is present decides whether a timeout answer also sets and
      // publishes Disconnected.
      if (worker::timeout_reports_disconnected(!map_get(map_of(self, "_zentors"), mac).is_none())) {
        answer_failed_attempt(self, command, mac, timeout);
      } else {
        answer(*worker_outbound(self), command, false, timeout);
      }
    } else {
      glue::log_or_rethrow(error, kTag, worker::connect_log(ConnectEvent::Failed, name));
      // Other failures are answered through answer_failure, unless log_or_rethrow rethrows them
      // first.
      answer_failure(*worker_outbound(self), command, error);
    }
  }
  co_return py::none();
}

// ------------------------------------------------------------------ disconnect

glue::Coro do_disconnect(py::object self, py::object command) {
  const py::str mac = glue::exact_str(required(command, "device_mac"), "device_mac");
  // A sensor whose book state holds no link gets no cleanup: its reconnect record is ended and
  // forgotten, and the command is answered with success.
  if (!worker::holds_link(sensor_book(self).state(text_of(mac)))) {
    end_reconnects(self, mac, true);  // a link already lost: its pending reconnect goes too
    answer(*worker_outbound(self), command, true, py::bool_(true));
    co_return py::none();
  }
  set_state(self, mac, SensorState::Disconnecting);
  publish_state(self, mac, SensorState::Disconnecting);
  // user=true with expected 0 makes the cleanup act on whatever device object is present.
  co_await cleanup(self, mac, true, 0);
  // Success is answered even when the cleanup found nothing to tear down.
  answer(*worker_outbound(self), command, true, py::bool_(true));
  co_return py::none();
}

// ------------------------------------------------------------------ data loop

glue::Coro data_loop(py::object self, py::str mac) {
  // The context is read once, when the loop is made. The predicate lets serve_context stop once
  // _data_ctxs holds another object for the MAC, and the book's stream tally goes along with it.
  const py::object context = map_get(map_of(self, "_data_ctxs"), mac);
  // A loop serves its own context only: a later connection of the sensor has a loop of its own.
  return serve_context(
      worker_outbound(self), mac, context,
      [self, mac, context] { return map_get(map_of(self, "_data_ctxs"), mac).is(context); },
      sensor_book(self).stream_tally(text_of(mac)));
}

// ------------------------------------------------------------------ Python-facing

py::object schedule_method(glue::Arguments<2> arguments) {
  const auto [self, mac] = arguments;
  schedule_reconnect(self, glue::exact_str(mac, "device_mac"));
  return py::none();
}

py::object cleanup_method(glue::Arguments<3> arguments) {
  const auto [self, mac, user] = arguments;
  // A missing third argument arrives as a null handle and means false.
  const bool disconnect_client = user.ptr() != nullptr && glue::truth(user);
  // An `expected` of 0 lets this cleanup act on whatever device object is present.
  return cleanup(owned(self), glue::exact_str(mac, "device_mac"), disconnect_client, 0)
      .named("Tarnik._cleanup_device")
      .to_python();
}

}  // namespace

// The command dispatch uses these handlers. Both go through call_command_method under their method
// names.
const CommandHandler connect_handler = &call_command_method<kConnectName, do_connect>;
const CommandHandler disconnect_handler = &call_command_method<kDisconnectName, do_disconnect>;
// A worker that replaced _cleanup_device gets its own version, called with disconnect_client
// False. Otherwise a link-loss cleanup runs; it publishes Disconnected, and after_link_loss starts
// no watch once exit is requested.
py::object shutdown_cleanup(py::handle worker, py::handle mac) {
  if (replaced(worker, kCleanupName)) {
    return call_replacement(worker, kCleanupName, mac, false);
  }
  return cleanup(owned(worker), glue::exact_str(mac, "device_mac"), false, 0)
      .named("Tarnik._cleanup_device")
      .to_python();
}

// Adds the connect, disconnect, cleanup, reconnect-request, reconnect-attempt and data-loop
// methods to the worker's methods, each with its docstring.
void add_sensor_methods(Methods& methods, py::module_& module) {
  add_command_method<kConnectName, do_connect>(
      methods, module,
      "Connects cmd's sensor on the shared loop within CONNECT_TIMEOUT: \"Connected\", \"Ready\" and the answer "
      "with its chip type, or \"Disconnected\" and the failure.");
  add_command_method<kDisconnectName, do_disconnect>(
      methods, module,
      "Disconnects cmd's sensor: \"Disconnecting\", \"Disconnected\", then the answer; a pending reconnect is "
      "cancelled.");
  add_method(methods, module,
             glue::declare_function<&cleanup_method>(
                 kCleanupName, {"self", "device_mac", "disconnect_client=False"},
                 "Takes the sensor apart under its cleanup lock and reports \"Disconnected\"; only a user's "
                 "disconnect stops its stream, closes its link and forgets its reconnect."));
  add_method(methods, module,
             glue::declare_function<&schedule_method>(
                 "_schedule_reconnect", {"self", "device_mac"},
                 "A reconnect request: counted, and an attempt on the main loop after the sensor's backoff; ignored "
                 "while one is pending or after a user's disconnect."));
  add_sensor_method<kReconnectName, do_reconnect>(
      methods, module, "One automatic attempt: the sensor's last connect again, unless it is connected.");
  add_sensor_method<kDataLoopName, data_loop>(
      methods, module,
      "The sensor's data loop: its context's records out as \"drovik\", decoder errors as \"error\", restarted "
      "after a failure.");
}

}  // namespace sensor::tarnik
