// The worker's outbound lanes (core/worker/outbound_lanes.hpp) over the
// worker's result queue and its records pipe: the lanes decide each message's
// way, and this carries out the puts: results with the queue's put, records as
// frames of the records pipe (record_pipe.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>

#include "core/worker/outbound_lanes.hpp"
#include "record_frames.hpp"
#include "record_pipe.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/owned_thread.hpp"

namespace sensor::tarnik {

namespace py = pybind11;

class Outbound : public std::enable_shared_from_this<Outbound> {
 public:
  using Lanes = core::worker::OutboundLanes<PyObject*>;

  // The result queue and the records pipe (a _RecordPipe); nothing starts yet. The GIL is held.
  Outbound(py::object result_queue, py::object data_queue);
  ~Outbound();
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  // Queues `message` (a new map with its "type" first) by the route of `kind`.
  // A record producer that waits for room stops waiting once `ended` says its
  // stream is over (asked with the GIL, between slices of the wait; it must not
  // raise); the record goes in all the same. Any thread; the GIL is held.
  void publish(py::handle kind, py::dict message, const std::function<bool()>& ended = {});

  // Starts the two movers. The GIL is held.
  void start();
  // The worker's stop flag: waiting record producers go on, and each mover
  // ends once its lane is empty. Any thread.
  void request_exit() { lanes_.request_exit(); }
  bool exit_requested() const { return lanes_.exit_requested(); }

  // A producer on this thread (the main loop's) never waits for room.
  void set_waitless_thread(std::thread::id thread) { lanes_.set_waitless_thread(thread); }
  // Whether records published now on this thread need no wait (OutboundLanes::room_on_arrival). The GIL is held.
  bool room_on_arrival();
  // The end of a loop's turn that queued records: they go now from this thread, or to the mover. The GIL is held.
  void send_turn();

  // Waits up to `seconds` for both movers to send what is queued and end;
  // then stops them, messages they hold going back to the head of their lane.
  // True when both ended with their lanes empty. The GIL is held.
  bool finish(double seconds);
  // Sends what is left in the lanes, on the calling thread, within `seconds`:
  // records only where they fit at once, important results each waiting a
  // bounded time. The GIL is held.
  void flush(double seconds);

  std::size_t queued_results() const { return lanes_.queued_results(); }
  std::size_t queued_records() const { return lanes_.queued_records(); }
  std::size_t waiting_producers() const { return lanes_.waiting_producers(); }
  std::uint64_t lost() const { return lanes_.lost(); }

 private:
  // The puts, for the lanes (their Port); the GIL is held unless said otherwise.
  friend Lanes;
  using Message = Lanes::Message;
  using Failure = std::optional<py::error_already_set>;
  // A batch's frame, in frames_: valid until the next batch is made.
  using Batch = std::span<const std::uint8_t>;
  core::worker::Put put_result(PyObject* item, bool block, double timeout, Failure& failure);
  std::optional<Batch> batch_of(std::span<const Message> messages, Failure& failure);
  core::worker::Put put_batch(Batch& batch, bool block, double timeout, std::stop_token stop, Failure& failure);
  core::worker::AtOnce put_batch_at_once(std::span<const Message> messages, Failure& failure);
  bool finish_begun(std::stop_token stop, std::chrono::steady_clock::time_point deadline);
  void release(PyObject* item);
  void report(core::worker::Put put, const Failure& failure);
  void warn(const std::string& line);
  double important_put_timeout();
  double full_retry_pause();
  // Without the GIL.
  void pause(double seconds, std::stop_token stop);
  // The GIL, taken on a mover's thread.
  glue::HeldGil hold() { return glue::HeldGil(); }

  // Queues the end of this thread's loop turn, at which the records it queued go out (send_turn); false
  // without a running loop. The GIL is held.
  bool send_at_turn_end();
  using Move = std::function<void(Outbound& self, std::stop_token stop)>;
  std::shared_ptr<glue::OwnedThread> start_mover(const char* name, Move move);
  // Stops the movers without waiting for them (the owner has let go). Any thread.
  void abandon() noexcept;
  friend struct OutboundHandle;

  // The result queue's put method, released with the GIL (the last owner may be a mover).
  PyObject* result_put_ = nullptr;
  std::size_t batch_records_ = 0;  // the most records in one batch, for the records' bound
  std::shared_ptr<RecordPipe> records_pipe_;
  // Used by the records' one sender at a time (OutboundLanes).
  RecordFrames frames_;
  Lanes lanes_;
  std::shared_ptr<glue::OwnedThread> results_mover_, records_mover_;
};

// The Outbound of an _Outbound object; TypeError for anything else. The GIL is held.
std::shared_ptr<Outbound> outbound_of(py::handle object);
// A new _Outbound object over the two queues. The GIL is held.
py::object make_outbound(py::handle result_queue, py::handle data_queue);

void add_outbound_type(py::module_& module);

}  // namespace sensor::tarnik
