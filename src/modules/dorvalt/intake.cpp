// The intake: the only reader of the worker's result lane and records pipe,
// run as one task on "Dorvalt result". The loop watches both pipes and the
// worker's process, so a message is taken as soon as it arrives and an idle
// intake costs nothing. Results go first: a record is taken only while the
// result lane holds nothing. Every message is routed on this thread, one at a
// time; a failure of one message never ends the intake.
//
// When the worker ends on its own, the intake first routes what the worker had
// sent, then reports the end: every waiting command gets a failed answer that
// says the worker ended, every sensor whose last state was not "Disconnected"
// gets "Disconnected" and an error, and on_worker_ended is called with what
// ended it.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/drop_report.hpp"
#include "core/proxy/intake_turn.hpp"
#include "core/proxy/routing.hpp"
#include "host.hpp"
#include "proxy.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/forced_unwind.hpp"
#include "pyglue/held_wakes.hpp"
#include "pyglue/name.hpp"
#include "pyglue/sdk_log.hpp"

namespace sensor::dorvalt {

namespace {

namespace proxy = core::proxy;
using Source = proxy::IntakePipes::Source;

constexpr Source kSources[] = {Source::Results, Source::Records, Source::Process};

constinit glue::Name g_done{"done"};
constinit glue::Name g_message_type{"type"};
constinit glue::Name g_message_mac{"device_mac"};

// The answer of a command still waiting when the worker ended: one map for each caller.
py::dict worker_ended_answer(const std::string& death) {
  py::dict answer;
  answer["success"] = false;
  answer["result"] = py::str(proxy::kWorkerEndedResult.data(), proxy::kWorkerEndedResult.size());
  answer["error"] = death;
  return answer;
}

// A pipe of the worker's (its result lane, sensor.tarnik._MessageLane, or its records pipe,
// sensor.tarnik._RecordPipe), read by its own take and holds_frame, bound once.
class PipeReader {
 public:
  explicit PipeReader(py::handle pipe)
      : fd_(glue::call_method(pipe, "fileno").cast<int>()),
        take_(glue::get_attribute(pipe, "take")),
        holds_frame_(glue::get_attribute(pipe, "holds_frame")) {}

  int fd() const { return fd_; }
  // Whether a whole message was read already: no readable pipe says so.
  bool holds_message() const { return glue::truth(glue::call(holds_frame_)); }
  // The next message; none while none has come whole. Raises what the pipe's take raises.
  std::optional<py::object> take() {
    py::object message = glue::call(take_);
    if (message.is_none()) return std::nullopt;
    return message;
  }

 private:
  int fd_;
  py::object take_, holds_frame_;
};

void call_callback(PyObject* self, const char* name, py::handle first = py::handle(),
                   py::handle second = py::handle()) {
  const py::object callback = field(self, name);
  if (callback.is_none()) return;
  try {
    if (second) {
      glue::call(callback, first, second);
    } else if (first) {
      glue::call(callback, first);
    } else {
      glue::call(callback);
    }
  } catch (py::error_already_set&) {
    sdklog::exception(kTag, "Unexpected error");
  }
}

// A batch of records: each of its "drovik" messages as if it came alone, in
// order, with the callback read once; anything else in it is no record and is
// dropped. It counts for its records, at least one.
std::size_t route_records(PyObject* self, py::handle batch) {
  const py::object records = item_of(batch, "records");
  if (!PyList_Check(records.ptr())) return 1;
  const auto count = std::max<std::size_t>(PyList_GET_SIZE(records.ptr()), 1);
  const py::object callback = field(self, "on_device_message");
  if (callback.is_none()) return count;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.ptr()); ++i) {
    const auto message = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(records.ptr(), i));
    if (!PyDict_Check(message.ptr()) || text_view(glue::item_or_none(message, g_message_type)) != "drovik") continue;
    try {
      glue::call(callback, glue::item_or_none(message, g_message_mac), message);
    } catch (py::error_already_set&) {
      sdklog::exception(kTag, "Unexpected error");
    }
  }
  return count;
}

// How many messages it was: a batch counts its records.
std::size_t route(PyObject* self, py::handle message, proxy::LiveLinks* links) {
  if (!PyDict_Check(message.ptr())) glue::raise_incorrect_type("msg", "dict", message);
  const std::optional<std::string_view> type = text_view(item_of(message, "type"));
  if (!type) return 1;
  switch (proxy::route_of(*type)) {
    case proxy::Route::ScanOnce: call_callback(self, "on_scan_once_result", message); return 1;
    case proxy::Route::Devices: call_callback(self, "on_scan_result", message); return 1;
    case proxy::Route::BackendInfo: call_callback(self, "on_backend_info", message); return 1;
    case proxy::Route::CommandResult: handle_command_result(self, message); return 1;
    case proxy::Route::Device: {
      const py::object mac = item_of(message, "device_mac");
      if (links != nullptr && *type == "state_changed") {
        const auto mac_text = text_view(mac);
        const auto state = text_view(item_of(message, "state"));
        if (mac_text && state) links->note(*mac_text, *state);
      }
      call_callback(self, "on_device_message", mac, message);
      return 1;
    }
    case proxy::Route::Records: return route_records(self, message);
    case proxy::Route::Drop: return 1;
  }
  return 1;
}

struct Intake : std::enable_shared_from_this<Intake> {
  py::object proxy;  // holds the proxy while the intake runs
  std::shared_ptr<ProxyState> state;
  std::shared_ptr<Run> run;
  py::object loop;
  py::object tarnik;
  proxy::IntakePipes pipes{-1, -1, -1};
  std::optional<PipeReader> results;
  std::optional<PipeReader> records;
  py::object ended = py::none();  // the intake task waits on it until the intake ends
  py::object ready_function;      // what the loop calls when a watched source is readable
  proxy::LiveLinks links;
  proxy::IntakeTurn turn;

  PyObject* self() const { return proxy.ptr(); }

  // Asked at each wake: by a name made once.
  bool running() const { return !ended.is_none() && !glue::truth(glue::call_method(ended, g_done.get())); }

  // Called by the loop while a watched source is readable: one burst, after
  // which the loop has its turn and calls again while anything is left (what
  // was read already and is left is no readable pipe: the loop is asked to
  // call again). The worker's end is reported once both pipes are empty.
  void on_ready() {
    if (!running()) return;
    const std::size_t taken = run->exit.load() ? 0 : route_ready();
    const proxy::IntakeTurn::After after = proxy::IntakeTurn::after(taken, run->exit.load());
    if (after == proxy::IntakeTurn::After::Wait) {
      if (results->holds_message() || records->holds_message()) glue::call_method(loop, "call_soon", ready_function);
      return;
    }
    if (after == proxy::IntakeTurn::After::Finish) return finish();
    if (pipes.worker_ended()) {
      try {
        report_death();
      } catch (py::error_already_set&) {
        sdklog::exception(kTag, "Unexpected error");
      }
      finish();
    }
  }

  void finish() {
    unwatch_all();
    if (running()) glue::call_method(ended, "set_result", py::none());
  }

  void watch(Source source) { glue::call_method(loop, "add_reader", pipes.fd(source), ready_function); }

  void unwatch(Source source) {
    if (const std::optional<int> fd = pipes.end(source)) glue::call_method(loop, "remove_reader", *fd);
  }

  void unwatch_all() {
    for (const Source source : kSources) unwatch(source);
  }

  // Takes one message of `source` and routes it; a pipe that can no longer be read ends. How many
  // messages it counts for (a batch: its records; a read that gave no whole message yet: one).
  std::size_t take(Source source) {
    py::object message;
    try {
      std::optional<py::object> taken = source == Source::Results ? results->take() : records->take();
      if (!taken) return 1;
      message = std::move(*taken);
    } catch (py::error_already_set& error) {
      if (error.matches(PyExc_EOFError) || error.matches(PyExc_OSError)) {
        unwatch(source);  // the worker is gone and its pipe is empty
        return 1;
      }
      // The lanes close only once the run has ended: then this was its last take.
      if (run->exit.load()) return 1;
      if (const auto line = turn.unreadable(core::DropReport::Clock::now())) sdklog::exception(kTag, *line);
      return 1;
    }
    try {
      return route(self(), message, &links);
    } catch (py::error_already_set&) {
      sdklog::exception(kTag, "Unexpected error");
    }
    return 1;
  }

  // Routes what is there, results first; how many messages were taken, a batch counting its records. The
  // callback threads it feeds are woken once it is done, not while it still holds the GIL.
  std::size_t route_ready() {
    const glue::WakesHeld held;
    std::size_t taken = 0;
    while (taken < proxy::IntakeTurn::kBurst && !run->exit.load()) {
      const proxy::IntakeTurn::Read read = pipes.what_to_read(results->holds_message(), records->holds_message());
      if (read == proxy::IntakeTurn::Read::Nothing) break;
      taken += take(read == proxy::IntakeTurn::Read::Results ? Source::Results : Source::Records);
    }
    return taken;
  }

  void report_death() {
    if (run->exit.load() || state->life.exiting()) return;
    try {
      glue::call_method(tarnik, "join", 1.0);  // it has ended: this reaps it
    } catch (py::error_already_set&) {
      sdklog::exception(kTag, "Unexpected error");
    }
    if (!state->life.died()) return;  // a stop is under way
    // Closed with the phase, no Python code between: a start, which follows a death seen as the phase (or as
    // the line below), reopens the table for its own run after this and never before.
    const std::vector<Waiter> waiting = state->waiters.close();
    const py::object code = glue::get_attribute(tarnik, "exitcode");
    const proxy::WorkerDeath death = proxy::worker_death(
        glue::call(reinterpret_cast<PyObject*>(&PyUnicode_Type), code).cast<std::string>(), links.take());
    sdklog::error(kTag, death.text);
    for (const Waiter& waiter : waiting) settle(waiter, worker_ended_answer(death.text).ptr());
    for (const proxy::DeviceNotice& notice : death.notices) {
      py::dict message;
      message["type"] = notice.type;
      message["device_mac"] = notice.mac;
      message[py::str(notice.field.data(), notice.field.size())] = notice.value;
      call_callback(self(), "on_device_message", py::str(notice.mac), message);
    }
    call_callback(self(), "on_worker_ended", py::str(death.text));
  }
};

// The intake task: it watches the sources until the intake ends or is cancelled.
glue::Coro consume(std::shared_ptr<Intake> intake) {
  std::weak_ptr<Intake> weak = intake;
  intake->ready_function = py::cpp_function([weak] {
    if (const auto alive = weak.lock()) alive->on_ready();
  });
  intake->ended = glue::call_method(intake->loop, "create_future");
  try {
    for (const Source source : kSources) intake->watch(source);
    co_await py::object(intake->ended);
  }
  SENSOR_PASS_FORCED_UNWIND catch (...) {
    intake->unwatch_all();
    throw;
  }
  intake->unwatch_all();
  co_return py::none();
}

}  // namespace

void dispatch_message(PyObject* self, py::handle message) { route(self, message, nullptr); }

py::object make_intake(PyObject* self, py::handle loop) {
  auto intake = std::make_shared<Intake>();
  intake->proxy = py::reinterpret_borrow<py::object>(self);
  intake->state = shared_state_of(self);
  intake->run = intake->state->run;
  intake->loop = py::reinterpret_borrow<py::object>(loop);
  intake->tarnik = field(self, "_tarnik");
  intake->results.emplace(field(self, "_result_queue"));
  intake->records.emplace(field(self, "_data_queue"));
  intake->pipes = proxy::IntakePipes(intake->results->fd(), intake->records->fd(),
                                     glue::get_attribute(intake->tarnik, "sentinel").cast<int>());
  return consume(std::move(intake)).named("Dorvalt._consume_results").to_python();
}

}  // namespace sensor::dorvalt
