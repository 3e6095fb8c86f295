// _MessageLane: a bounded lane of pickled messages between the application and
// its worker, over pipes of the SDK's own (core/worker/message_lane.hpp), with
// queue.Queue's put and get: the command lane, which the worker reads, and the
// result lane, which it writes. The proxy makes each; a child being spawned
// gets the two ends of its side alone. A put pickles the message at once and
// writes it itself: no thread moves it, and nothing is left to wait for at exit.
//
// Writers take turns on `writing_`, held only while they write what the pipe
// takes at once, with the GIL given up, never while they wait. A put whose
// frame the pipe took only in part waits for the rest to go, past its timeout
// (the message is on its way); only a frame longer than what the pipe holds
// beside the lane's other messages is ever begun. The reader is one thread.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "core/worker/message_lane.hpp"

namespace sensor::tarnik {

namespace py = pybind11;

class MessageLane {
 public:
  struct Ends {
    int data_read = -1, data_write = -1, returns_read = -1, returns_write = -1;
  };

  // A lane of `bound` messages (0: none) over `ends`, any of which may be -1; it closes them. `child_writes`:
  // whether a child spawned with it writes (the result lane) or reads (the command lane).
  MessageLane(std::size_t bound, bool child_writes, Ends ends);
  ~MessageLane();
  MessageLane(const MessageLane&) = delete;
  MessageLane& operator=(const MessageLane&) = delete;

  // Sends `item`, waiting up to `limit` (none: without one) for a place in the lane and room for its first byte:
  // queue.Full when none came. ValueError once the write end is closed, OSError when the pipe failed. The GIL
  // is held; it is given up to wait, and signal handlers run between slices of the wait.
  void put(py::handle item, std::optional<std::chrono::nanoseconds> limit);
  // The next message: a whole frame read already, else after one read of what the pipe holds now, which never
  // waits; none while no frame has come whole. EOFError once the writer is gone, OSError when the pipe failed or
  // the writer went in the middle of a frame. The reader's thread; the GIL is held.
  std::optional<py::object> take();
  // take(), waiting up to `limit` for a message: queue.Empty when none came.
  py::object get(std::optional<std::chrono::nanoseconds> limit);
  bool holds_frame() const { return in_ && in_->holds_frame(); }
  // The messages sent that the reader has not taken, as the writer counts them. The GIL is held.
  std::size_t in_flight();

  std::size_t bound() const { return bound_; }
  bool child_writes() const { return child_writes_; }
  // The read end's descriptor; ValueError once it is closed.
  int reader() const;
  // The ends a child being spawned gets: its side's data end and returns end; ValueError once one is closed.
  std::pair<int, int> child_ends() const;
  void close_reader() noexcept;
  // Closes the writer's side once no writer is writing. The GIL is held.
  void close_writer();

 private:
  using Writer = core::worker::LaneWriter;

  std::size_t bound_;
  bool child_writes_;
  Ends ends_;
  std::mutex writing_;
  std::shared_ptr<Writer> out_;  // guarded by writing_, as ends_.data_write and ends_.returns_read
  std::optional<core::worker::LaneReader> in_;
};

void add_message_lane_type(py::module_& module);

}  // namespace sensor::tarnik
