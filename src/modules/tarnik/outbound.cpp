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
using worker::Put;
using Clock = std::chrono::steady_clock;

// How long finish() waits for a stopped mover to end.
constexpr double kStoppedMoverJoin = 0.5;

std::size_t bound_of(const char* name) {
  const std::int64_t bound = glue::host_int64(host().mossun.attr(name), name);
  return static_cast<std::size_t>(std::max<std::int64_t>(bound, 0));
}

// The records lane's bound.
std::size_t records_bound() { return bound_of("ZIZIV_DATA_QUEUE_MAXSIZE"); }

// The most records in one batch, for the data queue's bound. The GIL is held.
std::size_t batch_records() {
  const char* name = "ZIZIV_DATA_QUEUE_MAXSIZE";
  return worker::batch_plan(glue::host_int64(host().mossun.attr(name), name)).records;
}

// The batch message of `messages`: its list holds new references, the messages keep theirs. The GIL is held.
py::dict batch_message(std::span<const Outbound::Lanes::Message> messages) {
  py::list records(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    PyList_SET_ITEM(records.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(messages[i].item));
  }
  py::dict batch;
  batch["type"] = py::str(worker::kRecordBatchKind.data(), worker::kRecordBatchKind.size());
  batch["records"] = std::move(records);
  return batch;
}

worker::Route route_of(py::handle kind) {
  const std::optional<std::string_view> text = glue::exact_text(kind);  // lone surrogates: no kind of ours
  return text ? worker::message_route(*text) : worker::kUntypedRoute;
}

// Set on a thread that decodes notifications as they arrive: it never waits for room in the records lane.
thread_local bool t_decodes_on_arrival = false;

// How a put that raised `error` went: any error but an Exception goes on.
Put failed_put(py::error_already_set& error, std::optional<py::error_already_set>& failure) {
  if (!error.matches(PyExc_Exception)) throw;
  const Put put = error.matches(glue::queue_full_error()) ? Put::Full : Put::Failed;
  failure = std::move(error);
  return put;
}

}  // namespace

Outbound::Outbound(py::object result_queue, py::object data_queue)
    : result_put_(py::object(result_queue.attr("put")).release().ptr()),
      data_put_(py::object(data_queue.attr("put")).release().ptr()),
      data_pipe_(data_queue) {}

Outbound::~Outbound() {
  // The last owner may be a mover thread without the GIL, at any time.
  auto* left = new std::vector<Message>(lanes_.take_all());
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
    if (route.lane == worker::Lane::Results) {
      const std::size_t bound = bound_of("ZIZIV_RESULT_QUEUE_MAXSIZE");
      if (const auto out = lanes_.offer_result(message.release().ptr(), route.droppable, bound)) release(*out);
      return;
    }
    // With nothing ahead of it, a record that fits the pipe at once goes now: no wake of the mover.
    if (send_now(message)) return;
    const std::size_t bound = records_bound();
    const auto wait = [](auto wait_for_room) { glue::without_gil(wait_for_room); };
    if (const auto out = lanes_.admit_record(message.release().ptr(), bound, t_decodes_on_arrival, wait)) {
      release(*out);
    }
  } catch (py::error_already_set& error) {
    // A publisher never fails: the message is lost.
    glue::log_or_rethrow(error, kTag, glue::kUnexpectedError);
  }
}

bool Outbound::room_on_arrival() {
  t_decodes_on_arrival = true;
  return lanes_.room_on_arrival(records_bound());
}

bool Outbound::send_now(py::dict& message) {
  if (!records_mover_) return false;  // before start(), records wait for the mover
  try {
    const Message one[] = {{message.ptr(), true}};
    const py::object batch = batch_message(one);
    if (!data_pipe_.put_now(batch, [this] { return lanes_.nothing_ahead(); })) return false;
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    return false;  // the lane takes it
  }
  glue::release_reference(std::move(message));
  return true;
}

void Outbound::start() {
  results_mover_ =
      start_mover("Tarnik results", [](Outbound& self, std::stop_token stop) { self.lanes_.move_results(stop, self); });
  records_mover_ = start_mover("Tarnik records", [most = batch_records()](Outbound& self, std::stop_token stop) {
    self.lanes_.move_records(most, stop, self);
  });
}

std::shared_ptr<glue::OwnedThread> Outbound::start_mover(const char* name, Move move) {
  lanes_.mover_starting();
  // A weak owner: the thread's target must not keep the Outbound that owns the thread.
  const std::weak_ptr<Outbound> weak = weak_from_this();
  try {
    return glue::OwnedThread::start({name, true, 1.0}, [weak, move](std::stop_token stop) {
      if (const auto self = weak.lock()) move(*self, stop);
    });
  } catch (...) {
    lanes_.mover_ended();
    throw;
  }
}

void Outbound::abandon() noexcept {
  for (const auto& mover : {results_mover_, records_mover_}) {
    if (mover) mover->request_stop();
  }
}

Put Outbound::put_result(PyObject* item, bool block, double timeout, Failure& failure) {
  try {
    if (block) {
      glue::call(result_put_, item, true, timeout);
    } else {
      glue::call(result_put_, item, false);
    }
    return Put::Sent;
  } catch (py::error_already_set& error) {
    return failed_put(error, failure);
  }
}

std::optional<Outbound::Batch> Outbound::batch_of(std::span<const Message> messages, Failure& failure) {
  try {
    return batch_message(messages);
  } catch (py::error_already_set& error) {
    failed_put(error, failure);
    return std::nullopt;
  }
}

Put Outbound::put_batch(Batch& batch, bool block, double timeout, std::stop_token stop, Failure& failure) {
  try {
    return data_pipe_.put(batch, block, timeout, stop) ? Put::Sent : Put::Full;
  } catch (py::error_already_set& error) {
    failed_put(error, failure);
    return Put::Failed;  // any raise gives the batch up: no room says so without one
  }
}

bool Outbound::put_batch_now(std::span<const Message> messages) {
  try {
    glue::call(data_put_, batch_message(messages), false);
    return true;
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    return false;
  }
}

void Outbound::release(PyObject* item) { glue::release_reference(py::reinterpret_steal<py::object>(item)); }

void Outbound::report(Put put, const Failure& failure) {
  const std::string text = failure ? failure_text(*failure).cast<std::string>() : std::string();
  if (put == Put::Full) {
    sdklog::warning(kTag, "Result queue is full, dropping message: " + text);
  } else {
    sdklog::error(kTag, "Error in publisher_task: " + text);
  }
}

void Outbound::warn(const std::string& line) { sdklog::warning(kTag, line); }

double Outbound::important_put_timeout() { return setting("IMPORTANT_PUT_TIMEOUT"); }

double Outbound::full_retry_pause() { return setting("FULL_RETRY_PAUSE"); }

void Outbound::pause(double seconds, std::stop_token stop) {
  glue::without_gil([&] {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
  });
}

bool Outbound::finish(double seconds) {
  request_exit();
  const bool ended = glue::without_gil([&] { return lanes_.wait_movers_ended(seconds); });
  for (const auto& mover : {results_mover_, records_mover_}) {
    if (mover) mover->close(kStoppedMoverJoin);
  }
  return ended && queued_results() == 0 && queued_records() == 0;
}

void Outbound::flush(double seconds) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(seconds, 0.0)));
  lanes_.flush(deadline, batch_records(), *this);
}

}  // namespace sensor::tarnik
