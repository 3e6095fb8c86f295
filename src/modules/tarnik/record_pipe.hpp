// The records pipe: a pipe of the SDK's own from the worker to the
// application, on which the records lane's batches cross as frames
// (record_frames.hpp). The proxy makes it beside its queues, as its data queue;
// a spawned worker gets its write end alone, and the proxy closes its own copy
// once the worker runs, so that the pipe reads as ended once the worker is
// gone. What it holds is bounded by the records lane (ZIZIV_DATA_QUEUE_MAXSIZE
// records, past which their producers wait) and the pipe's own capacity.
//
// Writers take turns on `writing_`: the records lane's one sender at a time (a
// loop turn's end, which never waits, or the records mover) and the shutdown's
// flush. It is taken only without a wait while the GIL is held, or with the GIL
// given up, and is never held while the GIL is waited for. A frame that the pipe
// took in part is finished before anything else, by whoever writes next. The
// reader is one thread: the proxy's intake, or a test's.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>

#include "core/worker/frame_pipe.hpp"
#include "core/worker/outbound_lanes.hpp"
#include "record_frames.hpp"

namespace sensor::tarnik {

namespace py = pybind11;

class RecordPipe {
 public:
  using Clock = std::chrono::steady_clock;

  // Its ends, non-blocking; either may be -1. It closes them.
  RecordPipe(int reader, int writer);
  ~RecordPipe();
  RecordPipe(const RecordPipe&) = delete;
  RecordPipe& operator=(const RecordPipe&) = delete;

  // The frame written as far as the pipe takes it now, never waiting: NoRoom when another writer has the pipe.
  // Raises OSError when the pipe failed. The GIL is held.
  core::worker::AtOnce send_at_once(std::span<const std::uint8_t> frame);
  // The frame written whole (FramePipeWriter::send), waiting up to `timeout` for another writer's turn to end
  // and, with `block`, for room before its first byte: Full when none came or the stop came first. Raises OSError
  // when the pipe failed. The GIL is held; it is given up to wait.
  core::worker::Put send(std::span<const std::uint8_t> frame, bool block, double timeout, std::stop_token stop);
  // The rest of a begun frame, written as the reader makes room until the stop or `deadline`; whether none is
  // left. Raises OSError when the pipe failed. The GIL is held; it is given up to wait.
  bool finish_begun(std::stop_token stop, Clock::time_point deadline);

  // The next message: a whole frame read already, else after one read of what the pipe holds now, which never
  // waits; none while no frame has come whole. EOFError once the writer is gone with no frame begun, OSError
  // when the pipe failed or the writer went in the middle of a frame, ValueError for a frame that is no batch
  // (the frames after it are read on). The reader's thread; the GIL is held.
  std::optional<py::object> take();
  // Whether a whole frame waits, read already.
  bool holds_frame() const { return in_.holds_frame(); }

  // An end's descriptor; ValueError once it is closed. The GIL is held.
  int reader() const;
  int writer() const;
  void close_reader() noexcept;
  // Waits a moment for a writer to finish its turn; a writer that keeps the pipe past it leaves the end open.
  // The GIL is held.
  void close_writer();

 private:
  std::timed_mutex writing_;
  int reader_;
  int writer_;  // guarded by writing_ while writers run, as out_
  std::optional<core::worker::FramePipeWriter> out_;
  core::worker::FrameReader in_;
  RecordFrames frames_;  // the reader's
};

// The RecordPipe of a _RecordPipe object; TypeError for anything else. The GIL is held.
std::shared_ptr<RecordPipe> record_pipe_of(py::handle object, const char* name);

void add_record_pipe_type(py::module_& module);

}  // namespace sensor::tarnik
