// The worker's outbound lanes (core/worker/outbound_lanes.hpp) over the
// worker's two inter-process queues: the lanes decide each message's way, and
// this carries out the puts in Python. The records mover writes its batches to
// the data queue's pipe itself (data_pipe.hpp).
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
#include "data_pipe.hpp"
#include "record_pickling.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/owned_thread.hpp"

namespace sensor::tarnik {

namespace py = pybind11;

class Outbound : public std::enable_shared_from_this<Outbound> {
 public:
  using Lanes = core::worker::OutboundLanes<PyObject*>;

  // The two inter-process queues; nothing starts yet. The GIL is held.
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
  // A batch's bytes for the pipe: the records' own pickle (in record_pickling_), or pickle.dumps of its map.
  struct Batch {
    py::object dumped;
    std::span<const std::uint8_t> bytes;
  };
  core::worker::Put put_result(PyObject* item, bool block, double timeout, Failure& failure);
  std::optional<Batch> batch_of(std::span<const Message> messages, Failure& failure);
  // The pickle of `messages` as one batch. Raises what pickling raises.
  Batch pickled(std::span<const Message> messages);
  core::worker::Put put_batch(Batch& batch, bool block, double timeout, std::stop_token stop, Failure& failure);
  core::worker::AtOnce put_batch_at_once(std::span<const Message> messages, Failure& failure);
  void finish_begun(std::stop_token stop);
  bool put_batch_now(std::span<const Message> messages);
  bool hand_over(std::chrono::steady_clock::time_point deadline) { return data_pipe_.hand_over(deadline); }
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

  // The queues' put methods, released with the GIL (the last owner may be a mover).
  PyObject* result_put_ = nullptr;
  PyObject* data_put_ = nullptr;
  std::size_t batch_records_ = 0;  // the most records in one batch, for the data queue's bound
  // The way to the data queue of a turn's end and the mover; the flush's is the queue's put.
  DataPipe data_pipe_;
  // Used by the records' one sender at a time (OutboundLanes).
  RecordPickling record_pickling_;
  Lanes lanes_;
  std::shared_ptr<glue::OwnedThread> results_mover_, records_mover_;
};

// The Outbound of an _Outbound object; TypeError for anything else. The GIL is held.
std::shared_ptr<Outbound> outbound_of(py::handle object);
// A new _Outbound object over the two queues. The GIL is held.
py::object make_outbound(py::handle result_queue, py::handle data_queue);

void add_outbound_type(py::module_& module);

}  // namespace sensor::tarnik
