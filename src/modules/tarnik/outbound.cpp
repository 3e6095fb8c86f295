#include "outbound.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <vector>

#include "core/worker/protocol.hpp"
#include "core/worker/record_batch.hpp"
#include "host.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/guarded_step.hpp"
#include "pyglue/queue_waits.hpp"
#include "pyglue/sdk_log.hpp"

namespace sensor::tarnik {

namespace {

namespace worker = core::worker;
using Clock = std::chrono::steady_clock;

// A waiting put waits in slices of this, so that a stop ends it soon.
constexpr double kPutSlice = 0.1;
// Results a mover takes out of its lane at a time (one hold of the GIL).
constexpr std::size_t kResultBatch = 64;
// At most one full-queue or error line per mover in this time.
constexpr auto kLogInterval = std::chrono::seconds(2);
// How long finish() waits for a stopped mover to end.
constexpr double kStoppedMoverJoin = 0.5;

std::size_t bound_of(const char* name) {
  const std::int64_t bound = glue::host_int64(host().mossun.attr(name), name);
  return static_cast<std::size_t>(std::max<std::int64_t>(bound, 0));
}

void release(PyObject* item) { glue::release_reference(py::reinterpret_steal<py::object>(item)); }

// The most records in one batch, for the data queue's bound. The GIL is held.
std::size_t batch_records() {
  const char* name = "ZIZIV_DATA_QUEUE_MAXSIZE";
  return worker::batch_plan(glue::host_int64(host().mossun.attr(name), name)).records;
}

// The batch message of `messages` from `from` on, up to `count` of them: its
// list holds new references, the messages keep theirs. The GIL is held.
py::dict batch_of(const std::vector<Outbound::Lane::Message>& messages, std::size_t from, std::size_t count) {
  py::list records(count);
  for (std::size_t i = 0; i < count; ++i) {
    PyList_SET_ITEM(records.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(messages[from + i].item));
  }
  py::dict batch;
  batch["type"] = py::str(worker::kRecordBatchKind.data(), worker::kRecordBatchKind.size());
  batch["records"] = std::move(records);
  return batch;
}

// A message given up: released, and counted.
void lose(PyObject* item, std::atomic<std::uint64_t>& lost) {
  lost.fetch_add(1, std::memory_order_relaxed);
  release(item);
}

worker::Route route_of(py::handle kind) {
  const std::optional<std::string_view> text = glue::exact_text(kind);  // lone surrogates: no kind of ours
  return text ? worker::message_route(*text) : worker::kUntypedRoute;
}

// Set on a thread that decodes notifications as they arrive: it never waits for room in the records lane.
thread_local bool t_decodes_on_arrival = false;

double seconds_until(Clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - Clock::now()).count();
}

// Waits `seconds` or until `stop` is requested, without the GIL.
void pause(double seconds, std::stop_token stop) {
  glue::without_gil([&] {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
  });
}

}  // namespace

Outbound::Outbound(py::object result_queue, py::object data_queue)
    : result_put_(py::object(result_queue.attr("put")).release().ptr()),
      data_put_(py::object(data_queue.attr("put")).release().ptr()),
      data_pipe_(data_queue) {}

Outbound::~Outbound() {
  // The last owner may be a mover thread without the GIL, at any time.
  auto* left = new std::vector<Lane::Message>(results_.take_all());
  for (auto& message : records_.take_all()) left->push_back(std::move(message));
  PyObject* puts[] = {result_put_, data_put_};
  glue::with_gil_if_alive([&] {
    for (auto& message : *left) Py_DECREF(message.item);
    for (PyObject* put : puts) Py_XDECREF(put);
    data_pipe_.release();
  });
  delete left;  // the references are left behind when the interpreter is gone
}

void Outbound::publish(py::handle kind, py::dict message) {
  try {
    const worker::Route route = route_of(kind);
    const bool record = route.lane == worker::Lane::Records;
    const std::size_t bound = bound_of(record ? "ZIZIV_DATA_QUEUE_MAXSIZE" : "ZIZIV_RESULT_QUEUE_MAXSIZE");
    PyObject* item = message.release().ptr();
    if (!record) {
      auto outcome = results_.offer(item, route.droppable, bound);
      if (outcome.out) lose(*outcome.out, lost_);
      return;
    }
    // With nothing ahead of it, a record that fits the pipe at once goes now: no wake of the mover.
    if (send_now(item)) return;
    if (records_.size() > bound) {
      // Published after the stop flag, past the bound, a record would never be sent: the lane keeps to it.
      if (exit_requested()) {
        lose(item, lost_);
        return;
      }
      // The GIL is given up only to wait: a record that fits keeps its thread's turn.
      if (std::this_thread::get_id() != waitless_.load() && !t_decodes_on_arrival) {
        glue::without_gil([&] { records_.wait_for_room(bound); });
      }
    }
    records_pending_.fetch_add(1);
    records_.append(item, true);
  } catch (py::error_already_set& error) {
    // A publisher never fails: the message is lost.
    glue::log_or_rethrow(error, kTag, glue::kUnexpectedError);
  }
}

bool Outbound::room_on_arrival() {
  t_decodes_on_arrival = true;
  return !exit_requested() && records_.size() <= bound_of("ZIZIV_DATA_QUEUE_MAXSIZE");
}

bool Outbound::send_now(PyObject* item) {
  if (!records_mover_) return false;  // before start(), records wait for the mover
  try {
    const py::object batch = batch_of({{item, true}}, 0, 1);
    if (!data_pipe_.put_now(batch, [this] { return records_pending_.load() == 0; })) return false;
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    return false;  // the lane takes it
  }
  release(item);
  return true;
}

void Outbound::start() {
  results_mover_ = start_mover("Tarnik results", results_, kResultBatch, &Outbound::send_results);
  records_mover_ = start_mover("Tarnik records", records_, batch_records(), &Outbound::send_records);
}

std::shared_ptr<glue::OwnedThread> Outbound::start_mover(const char* name, Lane& lane, std::size_t most, Send send) {
  {
    std::lock_guard lock(movers_mutex_);
    ++movers_running_;
  }
  // A weak owner: the thread's target must not keep the Outbound that owns the thread.
  const std::weak_ptr<Outbound> weak = weak_from_this();
  try {
    return glue::OwnedThread::start({name, true, 1.0}, [weak, &lane, most, send](std::stop_token stop) {
      if (const auto self = weak.lock()) self->move(lane, most, send, stop);
    });
  } catch (...) {
    mover_ended();
    throw;
  }
}

void Outbound::request_exit() {
  exit_.store(true);
  results_.request_exit();
  records_.request_exit();
}

void Outbound::abandon() noexcept {
  for (const auto& mover : {results_mover_, records_mover_}) {
    if (mover) mover->request_stop();
  }
}

void Outbound::mover_ended() {
  {
    std::lock_guard lock(movers_mutex_);
    --movers_running_;
  }
  movers_ended_.notify_all();
}

void Outbound::move(Lane& lane, std::size_t most, Send send, std::stop_token stop) {
  struct Ended {
    Outbound& outbound;
    ~Ended() { outbound.mover_ended(); }
  } ended{*this};
  core::DropReport limit(kLogInterval);
  std::vector<Lane::Message> batch;
  while (lane.take(batch, most, stop)) {
    glue::HeldGil gil;
    // What its publisher added while the GIL was awaited belongs to the same burst.
    lane.take_queued(batch, most - batch.size());
    // While messages keep coming the GIL is kept: the puts themselves let other threads take their turns.
    bool sent_all = true;
    do {
      const std::size_t done = (this->*send)(batch, stop, limit);
      sent_all = done == batch.size();
      lane.give_back(batch, done);
      batch.clear();
    } while (sent_all && lane.take_queued(batch, most) > 0);
  }
}

std::size_t Outbound::send_results(std::vector<Lane::Message>& messages, std::stop_token stop,
                                   core::DropReport& limit) {
  std::size_t done = 0;
  while (done < messages.size() && send_result(messages[done], stop, limit)) ++done;
  return done;
}

bool Outbound::send_result(Lane::Message& message, std::stop_token stop, core::DropReport& limit) {
  if (message.droppable) {
    try {
      glue::call(result_put_, message.item, false);
      release(message.item);
    } catch (py::error_already_set& error) {
      if (error.matches(glue::queue_full_error())) {
        warn_full(limit, error);
      } else {
        if (!error.matches(PyExc_Exception)) throw;
        report_error(limit, error);
      }
      lose(message.item, lost_);
    }
    return true;
  }
  // An important message stays at the head until it is sent.
  Clock::time_point since = Clock::now();
  for (;;) {
    if (stop.stop_requested()) return false;
    try {
      glue::call(result_put_, message.item, true, kPutSlice);
      release(message.item);
      return true;
    } catch (py::error_already_set& error) {
      if (!error.matches(glue::queue_full_error())) {
        if (!error.matches(PyExc_Exception)) throw;
        report_error(limit, error);
        lose(message.item, lost_);
        return true;
      }
      if (seconds_until(since) + setting("IMPORTANT_PUT_TIMEOUT") > 0) continue;
      warn_full(limit, error);
      pause(setting("FULL_RETRY_PAUSE"), stop);
      since = Clock::now();
    }
  }
}

std::size_t Outbound::send_records(std::vector<Lane::Message>& messages, std::stop_token stop,
                                   core::DropReport& limit) {
  // Given up, every record of the batch is lost.
  const auto give_up = [&] {
    for (Lane::Message& message : messages) lose(message.item, lost_);
    records_pending_.fetch_sub(messages.size());
    return messages.size();
  };
  py::dict batch;
  try {
    batch = batch_of(messages, 0, messages.size());
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    report_error(limit, error);
    return give_up();
  }
  for (;;) {
    if (stop.stop_requested()) return 0;
    // Once the stop flag is set, a batch that does not fit at once is lost.
    const bool exiting = exit_requested();
    try {
      if (!data_pipe_.put(batch, !exiting, kPutSlice, stop)) {
        if (!exiting || stop.stop_requested()) continue;
        return give_up();
      }
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) throw;
      report_error(limit, error);
      return give_up();
    }
    for (Lane::Message& message : messages) release(message.item);
    records_pending_.fetch_sub(messages.size());
    return messages.size();
  }
}

void Outbound::warn_full(core::DropReport& limit, const py::error_already_set& full) {
  if (limit.note_drop(Clock::now()) == 0) return;
  sdklog::warning(kTag, "Result queue is full, dropping message: " + failure_text(full).cast<std::string>());
}

void Outbound::report_error(core::DropReport& limit, const py::error_already_set& error) {
  if (limit.note_drop(Clock::now()) == 0) return;
  sdklog::error(kTag, "Error in publisher_task: " + failure_text(error).cast<std::string>());
}

bool Outbound::finish(double seconds) {
  request_exit();
  bool ended = false;
  glue::without_gil([&] {
    std::unique_lock lock(movers_mutex_);
    ended = movers_ended_.wait_for(lock, std::chrono::duration<double>(std::max(seconds, 0.0)),
                                   [&] { return movers_running_ == 0; });
  });
  for (const auto& mover : {results_mover_, records_mover_}) {
    if (mover) mover->close(kStoppedMoverJoin);
  }
  return ended && results_.size() == 0 && records_.size() == 0;
}

void Outbound::flush(double seconds) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(seconds, 0.0)));
  // Everything still in `lane`, given up.
  auto give_up = [this](Lane& lane) {
    std::size_t count = 0;
    for (auto& message : lane.take_all()) {
      lose(message.item, lost_);
      ++count;
    }
    return count;
  };
  // Results first: within the time allowed they matter more.
  while (std::optional<Lane::Message> message = results_.try_take()) {
    py::object item = py::reinterpret_steal<py::object>(message->item);
    const double left = seconds_until(deadline);
    if (left <= 0) {
      lost_.fetch_add(1);
      const std::size_t count = 1 + give_up(results_);
      sdklog::warning(kTag, "Shutdown out of time: " + std::to_string(count) + " messages not sent");
      break;
    }
    try {
      if (message->droppable) {
        glue::call(result_put_, item, false);
      } else {
        glue::call(result_put_, item, true, std::min(setting("IMPORTANT_PUT_TIMEOUT"), left));
      }
    } catch (py::error_already_set& error) {
      lost_.fetch_add(1);
      if (!error.matches(glue::queue_full_error())) {
        if (!error.matches(PyExc_Exception)) throw;
        give_up(results_);  // any other failure ends the flush
        break;
      }
      sdklog::warning(kTag, "Result queue full, trying to drop one old droppable message");
      if (const auto old = results_.take_oldest_droppable()) lose(*old, lost_);
    }
  }
  // Records, in batches, only while they fit at once: after the first that does not, none is tried.
  const std::vector<Lane::Message> left = records_.take_all();
  std::vector<py::object> held;  // released however the flush ends
  held.reserve(left.size());
  for (const Lane::Message& message : left) held.push_back(py::reinterpret_steal<py::object>(message.item));
  const std::size_t most = batch_records();
  std::size_t sent = 0;
  // The queue's put takes the pipe over once no batch of the mover is half written.
  const bool handed_over = data_pipe_.hand_over(deadline);
  while (handed_over && sent < left.size() && seconds_until(deadline) > 0) {
    const std::size_t count = std::min(most, left.size() - sent);
    try {
      glue::call(data_put_, batch_of(left, sent, count), false);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) throw;
      break;
    }
    sent += count;
  }
  lost_.fetch_add(left.size() - sent);
}

}  // namespace sensor::tarnik
