#include "outbound.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/worker/protocol.hpp"
#include "core/worker/record_batch.hpp"
#include "host.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/guarded_step.hpp"
#include "pyglue/name.hpp"
#include "pyglue/queue_waits.hpp"
#include "pyglue/turn_end.hpp"
#include "pyglue/sdk_log.hpp"
#include "pyglue/texts.hpp"

namespace sensor::tarnik {

namespace {

namespace worker = core::worker;
using worker::Put;
using Clock = std::chrono::steady_clock;

// How long finish() waits for a stopped mover to end.
constexpr double kStoppedMoverJoin = 0.5;

constinit glue::Name g_result_bound{"ZIZIV_RESULT_QUEUE_MAXSIZE"};
constinit glue::Name g_data_bound{"ZIZIV_DATA_QUEUE_MAXSIZE"};

// A bound of sensor.mossun, read at each use. The GIL is held.
std::int64_t bound_value(glue::Name& name) {
  return glue::host_int64(glue::get_attribute(host().mossun, name), name.text());
}

std::size_t bound_of(glue::Name& name) {
  return static_cast<std::size_t>(std::max<std::int64_t>(bound_value(name), 0));
}

// The records lane's bound.
std::size_t records_bound() { return bound_of(g_data_bound); }

worker::Route route_of(py::handle kind) {
  const std::optional<std::string_view> text = glue::exact_text(kind);  // lone surrogates: no kind of ours
  return text ? worker::message_route(*text) : worker::kUntypedRoute;
}

// Set on a thread that decodes notifications as they arrive: it never waits for room in the records lane.
thread_local bool t_decodes_on_arrival = false;

// At the end of a loop's turn each Outbound sends what the turn queued; a stopped loop's turn is sent at the next.
void send_turn_of(Outbound& outbound) { outbound.send_turn(); }
using TurnSends = glue::TurnEnd<Outbound, &send_turn_of, &send_turn_of>;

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
      batch_records_(worker::batch_records(bound_value(g_data_bound))),
      records_pipe_(record_pipe_of(data_queue, "data_queue")) {}

Outbound::~Outbound() {
  // The last owner may be a mover thread without the GIL, at any time.
  auto* left = new std::vector<Message>(lanes_.take_all());
  PyObject* put = result_put_;
  glue::with_gil_if_alive([&] {
    for (auto& message : *left) Py_DECREF(message.item);
    Py_XDECREF(put);
  });
  delete left;  // the references are left behind when the interpreter is gone
}

void Outbound::publish(py::handle kind, py::dict message, const std::function<bool()>& ended) {
  try {
    const worker::Route route = route_of(kind);
    if (route.lane == worker::Lane::Results) {
      const std::size_t bound = bound_of(g_result_bound);
      if (const auto out = lanes_.offer_result(message.release().ptr(), route.droppable, bound)) release(*out);
      return;
    }
    const std::size_t bound = records_bound();
    // On a loop's thread the record waits for the turn's end, which sends the turn's records at once.
    const bool at_turn_end = records_mover_ && send_at_turn_end();
    const auto slice = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(worker::kPutSlice));
    const auto wait = [&](auto wait_for_room) {
      while (!glue::without_gil([&] { return wait_for_room(slice); })) {
        if (ended && ended()) return;
      }
    };
    if (const auto out = lanes_.admit_record(message.release().ptr(), bound, t_decodes_on_arrival, at_turn_end, wait)) {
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

bool Outbound::send_at_turn_end() {
  return TurnSends::defer(shared_from_this(), glue::call(host().running_loop_or_none));
}

void Outbound::send_turn() { lanes_.send_at_turn_end(batch_records_, *this); }

void Outbound::start() {
  results_mover_ =
      start_mover("Tarnik results", [](Outbound& self, std::stop_token stop) { self.lanes_.move_results(stop, self); });
  records_mover_ = start_mover("Tarnik records", [](Outbound& self, std::stop_token stop) {
    self.lanes_.move_records(self.batch_records_, stop, self);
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
    return frames_.frame_of(messages);
  } catch (py::error_already_set& error) {
    failed_put(error, failure);
    return std::nullopt;
  }
}

Put Outbound::put_batch(Batch& batch, bool block, double timeout, std::stop_token stop, Failure& failure) {
  try {
    return records_pipe_->send(batch, block, timeout, stop);
  } catch (py::error_already_set& error) {
    failed_put(error, failure);
    return Put::Failed;  // any raise gives the batch up: no room says so without one
  }
}

worker::AtOnce Outbound::put_batch_at_once(std::span<const Message> messages, Failure& failure) {
  try {
    return records_pipe_->send_at_once(frames_.frame_of(messages));
  } catch (py::error_already_set& error) {
    failed_put(error, failure);
    return worker::AtOnce::Failed;
  }
}

bool Outbound::finish_begun(std::stop_token stop, Clock::time_point deadline) {
  try {
    return records_pipe_->finish_begun(stop, deadline);
  } catch (py::error_already_set& error) {
    Failure failure;
    failed_put(error, failure);
    report(Put::Failed, failure);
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
  lanes_.flush(deadline, batch_records_, *this);
}

}  // namespace sensor::tarnik
