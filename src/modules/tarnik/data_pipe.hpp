// The data queue's writing end, used by the records mover as the queue's own
// put and feeder thread would use it: a slot of the queue's semaphore, the
// batch pickled into the bytes multiprocessing's pickler makes, written to the
// pipe under the queue's write lock, framed as the application's get reads
// them. Writing on the mover's thread saves waking a feeder thread, and taking
// the GIL for it, for every batch. A record's publisher may write it itself
// when that takes no wait and nothing is ahead of it (put_now), which saves
// waking the mover too.
//
// The shutdown's flush hands the pipe back to the queue's own put: from then on
// the mover writes nothing, and the flush gets the pipe only once no message of
// the mover is half written.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>

#include "core/worker/pipe_message.hpp"

namespace sensor::tarnik {

namespace py = pybind11;

class DataPipe {
 public:
  // The pipe of `queue`, a multiprocessing queue: AttributeError for anything else. The GIL is held.
  explicit DataPipe(py::handle queue);
  DataPipe(const DataPipe&) = delete;
  DataPipe& operator=(const DataPipe&) = delete;

  // Sends `message` whole, or not at all: false when no slot came within
  // `timeout` (none when not `block`), when the pipe stayed taken for
  // `timeout`, when the stop came before its first byte was written, or after
  // the hand-over. Raises what pickling raises, and OSError for a broken pipe.
  // The GIL is held; it is given up for the waits and the write.
  bool put(py::handle message, bool block, double timeout, std::stop_token stop);

  // Sends `message` now when that takes no wait and `nothing_ahead` holds
  // while no other message is being written: a free slot, room in the pipe,
  // and the pickled message within one write. False leaves nothing sent. The
  // GIL is held throughout.
  bool put_now(py::handle message, const std::function<bool()>& nothing_ahead);

  // The pipe goes back to the queue's put once no message is half written, by
  // `deadline`; false when a write of the mover still holds it. The GIL is held.
  bool hand_over(std::chrono::steady_clock::time_point deadline);

  // Lets go of the queue's parts. The GIL is held.
  void release() noexcept;

 private:
  using Bytes = std::span<const std::uint8_t>;
  // `message` pickled and handed to `write` under the queue's write lock
  // (waited for, or else only when free). Raises what pickling raises, and
  // OSError for a broken pipe. The GIL is held.
  core::worker::PipeWrite write_pickled(py::handle message, bool wait,
                                        const std::function<core::worker::PipeWrite(Bytes)>& write);

  PyObject* acquire_slot_ = nullptr;  // the semaphore's acquire and release
  PyObject* release_slot_ = nullptr;
  PyObject* lock_acquire_ = nullptr;  // the queue's write lock's acquire and release, or nullptr for no lock
  PyObject* lock_release_ = nullptr;
  PyObject* dumps_ = nullptr;   // pickle.dumps
  PyObject* writer_ = nullptr;  // the connection that owns the descriptor
  int fd_ = -1;
  std::timed_mutex writing_;  // held for each message, and for good after the hand-over
  bool handed_over_ = false;  // guarded by writing_
};

}  // namespace sensor::tarnik
