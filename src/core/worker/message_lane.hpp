// A lane of messages from one process to another over two pipes of its own:
// the messages go one way as frames (frame_pipe.hpp), and for each message it
// takes the reader sends one byte back on the other pipe, the returns. The
// writer counts the messages it sent that have not come back, and keeps them
// within the lane's bound: a bounded queue between two processes, with nothing
// shared but the pipes.
//
// The writer's threads take turns (its owner locks). A frame is written whole,
// or begun: then its rest goes before any other frame, written by its own put
// as the reader makes room, or by whoever writes next. The reader is one thread.
// Every descriptor is non-blocking: nothing waits while it writes, and a wait
// is a poll of at most the slice it is given.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/worker/frame_pipe.hpp"

namespace sensor::core::worker {

// What a lane's data pipe is asked to hold: room for its bound of messages of a typical size (the result lane's
// 2000 before the pipe is full), at most a pipe's usual limit; 0, the kernel's default, for a lane that fits in
// that (the command lane's 50).
std::size_t lane_pipe_bytes(std::size_t bound);

class LaneWriter {
 public:
  enum class Start {
    Sent,
    Begun,    // part of it is in the pipe: finish() writes the rest
    NoPlace,  // the lane holds its bound: nothing of it written
    NoRoom,   // no room in the pipe, or an earlier frame's rest still waits: nothing of it written
    Broken,   // the pipe failed (errno set); a rest kept is dropped
  };
  enum class Finish { Done, Left, Broken };

  // The data pipe's write end and the returns' read end; `bound` 0 is none.
  LaneWriter(int data_fd, int returns_fd, std::size_t bound);

  // `frame`, after an earlier frame's rest, when the lane has a place for it and the pipe room for its first
  // byte now; never waits. A begun frame is given its `id`, for finish().
  Start start(std::span<const std::uint8_t> frame, std::uint64_t& id);
  // The rest of the begun frame `id`, as far as the pipe takes it now: Done once none is left (whoever wrote it).
  Finish finish(std::uint64_t id);
  // Waits up to `slice` for a message to come back (after NoPlace) or for room in the pipe (after NoRoom or Left).
  // The writer's turn is not needed for it.
  void wait_for_place(std::chrono::milliseconds slice) const;
  void wait_for_room(std::chrono::milliseconds slice) const;
  // The messages sent that have not come back.
  std::size_t in_flight();

 private:
  // A place for one more message, when one is free now.
  bool take_place();
  void collect_returns();

  FramePipeWriter out_;
  int returns_fd_;
  std::size_t bound_;
  std::size_t in_flight_ = 0;
  std::atomic<bool> returns_ended_{false};  // the reader is gone: no place comes back any more
  std::uint64_t begun_ = 0;                 // the frame whose rest waits; 0 when none does
  std::uint64_t last_id_ = 0;
};

class LaneReader {
 public:
  // The data pipe's read end and the returns' write end.
  LaneReader(int data_fd, int returns_fd) : data_fd_(data_fd), returns_fd_(returns_fd) {}

  // One read of what the pipe holds now, which never waits.
  FrameRead read() { return in_.read_from(data_fd_); }
  // The next whole frame's body, valid until the next call of either; its place goes back to the writer. None
  // while no frame is whole.
  std::optional<std::span<const std::uint8_t>> next();
  bool holds_frame() const { return in_.holds_frame(); }

 private:
  // The places owed, sent back as far as the returns pipe takes them now; the rest with the next.
  void send_returns();

  FrameReader in_;
  int data_fd_;
  int returns_fd_;
  std::size_t owed_ = 0;
};

}  // namespace sensor::core::worker
