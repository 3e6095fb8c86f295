// The worker's outbound messages: two independent lanes, results and records,
// each moved to its inter-process queue by a thread of its own, so that a
// stalled record consumer never holds back a command's answer and no put ever
// blocks the worker's main loop.
//
// Publishing never fails and never blocks, except a record published while its
// lane is past the bound: its producer waits for room (or the stop flag), unless
// it runs the main loop, which must never wait for the movers it feeds. Once
// the stop flag is set, a record published past the bound is dropped.
//
// Results: a droppable result that finds the result queue full is dropped; an
// important one stays at the head of its lane and is tried again until it is
// sent, however long that takes. Records cross in batches, one message each
// (core/worker/record_batch.hpp), which wait for room in the data queue; once
// exit is requested, a batch that does not fit at once is dropped. The records
// mover writes its batches to the data queue's pipe itself (data_pipe.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/drop_report.hpp"
#include "core/worker/outbound_lane.hpp"
#include "data_pipe.hpp"
#include "pyglue/owned_thread.hpp"

namespace sensor::tarnik {

namespace py = pybind11;

class Outbound : public std::enable_shared_from_this<Outbound> {
 public:
  using Lane = core::worker::OutboundLane<PyObject*>;

  // The two inter-process queues; nothing starts yet. The GIL is held.
  Outbound(py::object result_queue, py::object data_queue);
  ~Outbound();
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  // Queues `message` (a new map with its "type" first) by the route of `kind`.
  // Any thread; the GIL is held.
  void publish(py::handle kind, py::dict message);

  // Starts the two movers. The GIL is held.
  void start();
  // The worker's stop flag: waiting record producers go on, and each mover
  // ends once its lane is empty. Any thread.
  void request_exit();
  bool exit_requested() const { return exit_.load(); }

  // A producer on this thread (the main loop's) never waits for room.
  void set_waitless_thread(std::thread::id thread) { waitless_.store(thread); }
  // Whether records published now on this thread need no wait: the records
  // lane is within its bound. The thread that asks decodes notifications as
  // they arrive (the host stack's) and from then on never waits for room: it
  // asks before each burst and decodes none while the lane is past its bound.
  // The GIL is held.
  bool room_on_arrival();

  // Waits up to `seconds` for both movers to send what is queued and end;
  // then stops them, messages they hold going back to the head of their lane.
  // True when both ended with their lanes empty. The GIL is held.
  bool finish(double seconds);
  // Sends what is left in the lanes, on the calling thread, within `seconds`:
  // records only where they fit at once, important results each waiting a
  // bounded time. The GIL is held.
  void flush(double seconds);

  std::size_t queued_results() const { return results_.size(); }
  std::size_t queued_records() const { return records_.size(); }
  std::size_t waiting_producers() const { return records_.waiting_producers(); }
  // Messages that never reached their queue: dropped past a bound, by a full queue or at the end, or lost to an error.
  std::uint64_t lost() const { return lost_.load(); }

 private:
  // How many of `messages`, from the first, were sent or given up; the rest
  // are still the caller's, as `stop` came first. The GIL is held.
  using Send = std::size_t (Outbound::*)(std::vector<Lane::Message>& messages, std::stop_token stop,
                                         core::DropReport& limit);
  // Each result a message of its own.
  std::size_t send_results(std::vector<Lane::Message>& messages, std::stop_token stop, core::DropReport& limit);
  bool send_result(Lane::Message& message, std::stop_token stop, core::DropReport& limit);
  // A record straight to the pipe, when no record is ahead of it and that takes no wait; the item is
  // released when sent. The GIL is held.
  bool send_now(PyObject* item);
  // All the records as one batch: all sent or given up, or none.
  std::size_t send_records(std::vector<Lane::Message>& messages, std::stop_token stop, core::DropReport& limit);
  // A mover: takes up to `most` of the lane's messages at a time and sends
  // them in order, giving back what a stop leaves unsent. On its own thread,
  // without the GIL.
  void move(Lane& lane, std::size_t most, Send send, std::stop_token stop);
  std::shared_ptr<glue::OwnedThread> start_mover(const char* name, Lane& lane, std::size_t most, Send send);
  // Rate-limited: `limit` is the mover's own.
  void warn_full(core::DropReport& limit, const py::error_already_set& full);
  void report_error(core::DropReport& limit, const py::error_already_set& error);
  void mover_ended();
  // Stops the movers without waiting for them (the owner has let go). Any thread.
  void abandon() noexcept;
  friend struct OutboundHandle;

  // The queues' put methods, released with the GIL (the last owner may be a mover).
  PyObject* result_put_ = nullptr;
  PyObject* data_put_ = nullptr;
  // The mover's way to the data queue; the flush's is the queue's put.
  DataPipe data_pipe_;
  Lane results_, records_;
  // Records published to the lane and not yet sent or given up: while there are none, a record may go
  // straight to the pipe without passing one of them.
  std::atomic<std::size_t> records_pending_{0};
  std::atomic<bool> exit_{false};
  std::atomic<std::uint64_t> lost_{0};
  std::atomic<std::thread::id> waitless_{};
  std::shared_ptr<glue::OwnedThread> results_mover_, records_mover_;
  std::mutex movers_mutex_;
  std::condition_variable movers_ended_;
  int movers_running_ = 0;  // guarded by movers_mutex_
};

// The Outbound of an _Outbound object; TypeError for anything else. The GIL is held.
std::shared_ptr<Outbound> outbound_of(py::handle object);
// A new _Outbound object over the two queues. The GIL is held.
py::object make_outbound(py::handle result_queue, py::handle data_queue);

void add_outbound_type(py::module_& module);

}  // namespace sensor::tarnik
