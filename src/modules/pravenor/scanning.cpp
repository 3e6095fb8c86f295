// Scanning: the lazy start of the worker, one-shot scans in a blocking and an
// awaitable form, and periodic scanning as one chain of discoveries that never
// ends silently while it is on (see core/controller/scan_chain.hpp). The
// chain's timers run on the proxy's result loop, beside its handlers.
//
// Each one-shot scan carries an id that the worker repeats in its answer or
// failure, so that an answer ends only the scan that asked for it; its wait
// counts from when the worker is ready, and the end of the worker or of the
// session ends it (see core/controller/one_shot_scans.hpp). A scan whose
// caller gave up, and the periodic scan that stopScan ends, are stopped in the
// worker by "stop_scan", so that no discovery holds a dongle for nobody.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controller.hpp"
#include "core/sdk_end.hpp"
#include "core/worker/protocol.hpp"
#include "host.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/forced_unwind.hpp"
#include "pyglue/fork_child.hpp"
#include "pyglue/guarded_step.hpp"
#include "pyglue/interruptible_wait.hpp"
#include "pyglue/sdk_log.hpp"
#include "pyglue/texts.hpp"

namespace sensor::pravenor {

namespace {

using core::controller::OneShotScans;
using core::controller::ScanChain;
using Ticket = ScanChain::Ticket;

core::RefusalsSaid g_refusals_said;  // the GIL guards it

constexpr std::chrono::seconds kFirstStartBound{30};

// A discovery lasts at most what the worker holds one to: a longer period could not be honoured.
constexpr std::int64_t kLongestPeriodMs = core::worker::kLongestScanPeriodMs;
const std::string kPeriodRange = "from 0 to " + std::to_string(kLongestPeriodMs) + " ms";
const std::string kPeriodicRange = "from 1 to " + std::to_string(kLongestPeriodMs) + " ms";

// The period of a one-shot scan: a real number of ms.
double checked_period(py::handle period) {
  return glue::float_within(period, "period", 0.0, static_cast<double>(kLongestPeriodMs), kPeriodRange);
}

// Runs `fire` on the proxy's result loop after `delay` seconds, while the session lives; nothing once that loop
// has ended. The GIL is held.
void after(const std::shared_ptr<Session>& session, double delay,
           std::function<void(const std::shared_ptr<Session>&)> fire) {
  const py::object loop = glue::get_attribute(session->proxy, "_result_loop");
  if (loop.is_none()) return;
  py::cpp_function callback([weak = std::weak_ptr<Session>(session), fire = std::move(fire)] {
    if (const auto alive = weak.lock()) fire(alive);
  });
  try {
    glue::call_method(loop, "call_soon_threadsafe", glue::get_attribute(loop, "call_later"), delay, callback);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_RuntimeError)) throw;  // the loop is closed: the proxy has stopped
  }
}

void ask(const std::shared_ptr<Session>& session, Ticket ticket, const char* failure_text);

void retry_later(const std::shared_ptr<Session>& session, Ticket retry) {
  const double delay = std::chrono::duration<double>(ScanChain::kRetryAfterError).count();
  after(session, delay, [retry](const std::shared_ptr<Session>& alive) {
    if (const auto next = alive->chain.on_retry(retry, terminated())) ask(alive, *next, "Error restarting scan");
  });
}

// Every periodic discovery in the worker ends, answering with what it found.
void stop_in_worker(Session& session) {
  glue::guarded_step(kTag, "Error stopping scan", [&] { glue::call_method(session.proxy, "stop_scan"); });
}

// Sends the discovery of `ticket` and watches for its answer. A stop that came meanwhile, on another thread, may have
// found nothing to stop in the worker (or no worker yet): the discovery is stopped once asked.
void ask(const std::shared_ptr<Session>& session, Ticket ticket, const char* failure_text) {
  if (session->chain.stopped_after(ticket)) return;
  try {
    glue::call_method(session->proxy, "restart");  // after the worker's death, a fresh one
    glue::call_method(session->proxy, "start_scan", session->chain.period_ms(), ticket);
  } catch (py::error_already_set& error) {
    glue::log_or_rethrow(error, kTag, failure_text);
    if (const auto retry = session->chain.on_failure()) retry_later(session, *retry);
    return;
  }
  if (session->chain.stopped_after(ticket)) return stop_in_worker(*session);
  const double overdue = std::chrono::duration<double>(session->chain.overdue_after()).count();
  after(session, overdue, [ticket](const std::shared_ptr<Session>& alive) {
    if (const auto next = alive->chain.on_overdue(ticket, terminated())) ask(alive, *next, "Error restarting scan");
  });
}

// The device-found callback's call on its threads: its failure is logged there, with its traceback.
constexpr const char* kFoundCallbackFailure = "Error in onDeviceFoundCallback";
py::cpp_function found_call(py::object callback) {
  return py::cpp_function([callback = std::move(callback)](py::object devices) {
    glue::guarded_step(kTag, kFoundCallbackFailure, [&] { glue::call(callback, devices); });
  });
}

// ---------------------------------------------------------------- one-shot scans

using ScanId = OneShotScans::Id;
using ScanClock = OneShotScans::Clock;

// The scan's id as the worker repeats it, or none.
std::optional<ScanId> scan_id_of(py::handle message) {
  return glue::count_or_none(glue::item_or_none(message, "scan_id"));
}

// Opens a scan and asks the worker for its discovery; none when too many scans wait already.
std::optional<ScanId> ask_once(Session& session, py::handle period, double period_ms, OneShotScans::Wake wake) {
  // Beyond its discovery a scan waits the SDK's command limit, as every call does for its answer.
  const double beyond = glue::host_float(glue::get_attribute(g_mossun.get(), "_TIMEOUT"), "_TIMEOUT");
  const auto id = session.scans.open(OneShotScans::limit_for(period_ms, beyond, kLongestWaitSeconds), ScanClock::now(),
                                     std::move(wake));
  if (!id) {
    sdklog::warning(kTag, "scan refused: too many scans are waiting");
    return std::nullopt;
  }
  if (!session.scans.waiting(*id)) return id;  // no worker to ask
  try {
    glue::call_method(session.proxy, "scan_once", period, *id);
  }
  SENSOR_PASS_FORCED_UNWIND catch (...) {
    session.scans.close(*id);
    throw;
  }
  return id;
}

// What an ended scan returns: its answer's devices, or [] however else it ended. The scan is closed; one that its
// caller gave up on (interrupted, cancelled, timed out) is ended in the worker too, which frees its dongle at once.
// The GIL is held.
py::list finish_once(Session& session, ScanId id) {
  py::list devices;
  if (const auto answer = session.scan_answers.find(id); answer != session.scan_answers.end()) {
    devices = std::move(answer->second);
    session.scan_answers.erase(answer);
  }
  if (session.scans.close(id)) {
    glue::guarded_step(kTag, "Error stopping scan", [&] { glue::call_method(session.proxy, "stop_scan", id); });
  }
  return devices;
}

// The deadline of an awaiting scan, on the caller's loop.
class ScanTimer : public std::enable_shared_from_this<ScanTimer> {
 public:
  ScanTimer(py::object loop, const std::shared_ptr<Session>& session, ScanId id)
      : loop_(std::move(loop)), session_(session), id_(id) {}

  void arm() {
    const auto session = session_.lock();
    if (!session) return;
    const ScanClock::duration next = session->scans.next_look(id_, ScanClock::now());
    handle_ = glue::call_method(loop_, "call_later", std::chrono::duration<double>(next).count(),
                                py::cpp_function([weak = weak_from_this()] {
                                  if (const auto alive = weak.lock()) alive->fire();
                                }));
  }

  void cancel() {
    if (!handle_.is_none()) glue::call_method(handle_, "cancel");
  }

 private:
  void fire() {
    const auto session = session_.lock();
    if (session && !session->scans.expire(id_, ScanClock::now())) arm();
  }

  py::object loop_;
  std::weak_ptr<Session> session_;
  ScanId id_;
  py::object handle_ = py::none();
};

glue::Coro scan_awaiting(py::object self, py::object period, double period_ms) {
  sdklog::controller(kTag, "asyncScan called: period=" + glue::str_text(period));
  if (refused_after_terminate("asyncScan")) co_return py::list();
  const std::shared_ptr<Session> session = session_of(self.ptr());
  ensure_proxy(self.ptr(), session);
  const py::object loop = glue::call_method(g_asyncio.get(), "get_running_loop");
  const std::shared_ptr<glue::LoopHub> hub = glue::LoopHub::of(loop);
  auto [future_id, future] = hub->create_future();
  // The scan's end only wakes the awaiting coroutine, which takes its outcome itself.
  OneShotScans::Wake wake = [weak = std::weak_ptr<glue::LoopHub>(hub), id = future_id] {
    if (const auto alive = weak.lock()) alive->complete(id, [] { return py::none(); });
  };
  std::optional<ScanId> id;
  try {
    id = ask_once(*session, period, period_ms, std::move(wake));
  }
  SENSOR_PASS_FORCED_UNWIND catch (...) {
    hub->forget(future_id);
    throw;
  }
  if (!id) {
    hub->forget(future_id);
    co_return py::list();
  }
  const auto timer = std::make_shared<ScanTimer>(loop, session, *id);
  try {
    timer->arm();
    co_await std::move(future);
  }
  SENSOR_PASS_FORCED_UNWIND catch (...) {
    timer->cancel();
    hub->forget(future_id);
    finish_once(*session, *id);
    throw;
  }
  timer->cancel();
  co_return finish_once(*session, *id);
}

}  // namespace

bool refused_after_terminate(std::string_view operation) {
  const std::optional<core::SdkEnd> end = core::sdk_end(glue::in_forked_child(), terminated());
  if (!end) return false;
  sdklog::controller(kTag, "SDK terminated");
  if (g_refusals_said.first(operation, *end)) sdklog::warning(kTag, core::refused_line(operation, *end));
  return true;
}

void ensure_proxy(PyObject* self, const std::shared_ptr<Session>& session) {
  // A worker that died is replaced by the next call that needs one; the handlers stay bound.
  if (session->proxy_started.load()) {
    session->scans.worker_starting(OneShotScans::Clock::now());  // only where the last worker is gone
    if (!glue::call_method(session->proxy, "restart").cast<bool>()) session->scans.worker_gone();
    return;
  }
  std::unique_lock<std::timed_mutex> lock(session->start_mutex, std::defer_lock);
  if (!glue::without_gil([&] { return lock.try_lock_for(kFirstStartBound); })) {
    glue::raise_error(PyExc_RuntimeError, "the BLE worker did not start in time");
  }
  if (session->proxy_started.load()) return;
  // Bound before the start, so that the worker's first message (its backend) finds its handler.
  const std::weak_ptr<Session> weak = session;
  const py::object controller = py::reinterpret_borrow<py::object>(self);
  const py::handle proxy = session->proxy;
  glue::call(g_setattr.get(), proxy, "on_scan_once_result", py::cpp_function([weak](py::object message) {
               if (const auto alive = weak.lock()) on_scan_once_answer(alive, message);
             }));
  glue::call(g_setattr.get(), proxy, "on_scan_result", py::cpp_function([weak, controller](py::object message) {
               if (const auto alive = weak.lock()) on_periodic_answer(controller.ptr(), alive, message);
             }));
  glue::call(g_setattr.get(), proxy, "on_device_message", py::cpp_function([weak](py::object mac, py::object message) {
               if (const auto alive = weak.lock()) route_device_message(alive, mac, message);
             }));
  glue::call(g_setattr.get(), proxy, "on_backend_info", py::cpp_function([weak](py::object message) {
               if (const auto alive = weak.lock()) on_backend_info(*alive, message);
             }));
  glue::call(g_setattr.get(), proxy, "on_worker_ended", py::cpp_function([weak](py::object why) {
               if (const auto alive = weak.lock()) on_worker_ended(alive, glue::str_text(why));
             }));
  session->scans.worker_starting(OneShotScans::Clock::now());
  glue::call_method(proxy, "start");
  session->proxy_started.store(true);
}

void on_scan_once_answer(const std::shared_ptr<Session>& session, py::handle message) {
  py::list devices = merge_answer(*session, message, false);
  const std::optional<ScanId> id = scan_id_of(message);
  if (!id || !session->scans.waiting(*id)) return;  // late, or asked by nobody here: merged only
  // Kept before the scan ends, so that its waiter finds it.
  session->scan_answers[*id] = std::move(devices);
  if (!session->scans.settle(*id, OneShotScans::End::Answered)) session->scan_answers.erase(*id);
}

void on_periodic_answer(PyObject* self, const std::shared_ptr<Session>& session, py::handle message) {
  py::list devices = merge_answer(*session, message, true);
  session->scan_failures.periodic_cleared();
  const bool ended = terminated();
  const std::optional<Ticket> next = session->chain.on_answer(ended, scan_id_of(message));
  std::string submit_failure;
  const py::object callback = field(self, "_device_callback");
  if (!ended && !callback.is_none()) {
    sdklog::controller(kTag, "onDeviceFoundCallback triggered with " + std::to_string(py::len(devices)) + " devices");
    try {
      session->found_callbacks->submit(found_call(callback), devices, py::handle(), kFoundCallbackFailure);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) throw;
      submit_failure = error.what();
    }
  }
  // The chain goes on whatever became of the callback.
  if (next) ask(session, *next, "Error restarting scan");
  if (!submit_failure.empty()) glue::raise_error(PyExc_RuntimeError, "Scan device fail: " + submit_failure);
}

void on_worker_ended(const std::shared_ptr<Session>& session, const std::string& why) {
  // Nothing the dead worker had in hand will answer: the replays it ran and the scans waiting on it end now.
  session->replay_watch.end();
  // Their callers get [], as for no sensor in range: the log says why, before they return.
  if (session->scans.any_waiting()) {
    sdklog::error(kTag, core::controller::ScanFailureLog::one_shot({core::controller::ScanFailure::Of::OneShot, why}));
  }
  session->scans.worker_gone();
  // A periodic scan's discovery ended with the worker: asked again, which starts a fresh worker.
  if (const auto retry = session->chain.on_failure()) retry_later(session, *retry);
}

void on_scan_error(const std::shared_ptr<Session>& session, py::handle message) {
  using core::controller::ScanFailure;
  const std::optional<ScanId> id = scan_id_of(message);
  const ScanFailure failure =
      core::controller::read_scan_failure(id.has_value(), glue::exact_text(glue::item_or_none(message, "message")));
  switch (failure.of) {
    case ScanFailure::Of::OneShot:
      // The caller of scan() gets [], as for no sensor in range: the reason goes to the log, where it shows.
      sdklog::error(kTag, core::controller::ScanFailureLog::one_shot(failure));
      session->scans.settle(*id, OneShotScans::End::Failed);
      return;
    case ScanFailure::Of::Periodic:
      if (const auto line = session->scan_failures.periodic(failure)) sdklog::warning(kTag, *line);
      if (const auto retry = session->chain.on_failure(id)) retry_later(session, *retry);
      return;
    case ScanFailure::Of::Other: return;
  }
}

py::object method_scan(PyObject* self, glue::Arguments<1> arguments) {
  const auto [period] = arguments;
  const double period_ms = checked_period(period);
  sdklog::controller(kTag, "scan called: period=" + glue::str_text(period));
  if (refused_after_terminate("scan")) return py::list();
  const std::shared_ptr<Session> session = session_of(self);
  ensure_proxy(self, session);
  const std::optional<ScanId> id = ask_once(*session, period, period_ms, {});
  if (!id) return py::list();
  try {
    // In slices, so that signal handlers (Ctrl-C) run on the main thread.
    glue::retry_in_slices(std::nullopt, [&](std::chrono::nanoseconds slice) {
      return glue::without_gil([&] { return session->scans.wait(*id, slice).has_value(); });
    });
  }
  SENSOR_PASS_FORCED_UNWIND catch (...) {
    finish_once(*session, *id);
    throw;
  }
  return finish_once(*session, *id);
}

py::object method_async_scan(PyObject* self, glue::Arguments<1> arguments) {
  const auto [period] = arguments;
  const double period_ms = checked_period(period);
  return scan_awaiting(py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(period), period_ms)
      .named("Pravenor.asyncScan")
      .to_python();
}

py::object method_start_scan(PyObject* self, glue::Arguments<1> arguments) {
  const auto [period_argument] = arguments;
  // A chain of discoveries of no length would ask again and again at once.
  const std::int64_t period = glue::int_within(period_argument, "periodInMs", 1, kLongestPeriodMs, kPeriodicRange);
  sdklog::controller(kTag, "startScan called: period=" + std::to_string(period));
  if (refused_after_terminate("startScan")) return py::bool_(false);
  const std::shared_ptr<Session> session = session_of(self);
  const ScanChain::StartOutcome start = session->chain.start(period);
  switch (start.outcome) {
    case ScanChain::Start::Refused: return py::bool_(false);  // not for a period checked above
    case ScanChain::Start::AlreadyOn: return py::bool_(true);
    case ScanChain::Start::Ask: break;
  }
  session->scan_failures.periodic_cleared();  // a new periodic scan says why it cannot run, if it cannot
  try {
    ensure_proxy(self, session);
  }
  SENSOR_PASS_FORCED_UNWIND catch (...) {
    session->chain.stop();  // nothing was asked
    throw;
  }
  ask(session, start.ticket, "Error starting scan");
  return py::bool_(true);
}

py::object method_stop_scan(PyObject* self) {
  sdklog::controller(kTag, "stopScan called");
  const std::shared_ptr<Session> session = session_of(self);
  if (!session->chain.scanning()) return py::none();
  session->chain.stop();
  if (session->proxy_started.load()) stop_in_worker(*session);
  return py::none();
}

py::object method_ensure_proxy(PyObject* self) {
  ensure_proxy(self, session_of(self));
  return py::none();
}

py::object method_scan_once_result(PyObject* self, glue::Arguments<1> arguments) {
  const auto [message] = arguments;
  on_scan_once_answer(session_of(self), message);
  return py::none();
}

py::object method_scan_result(PyObject* self, glue::Arguments<1> arguments) {
  const auto [message] = arguments;
  on_periodic_answer(self, session_of(self), message);
  return py::none();
}

}  // namespace sensor::pravenor
