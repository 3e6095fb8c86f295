// The data queue's writing end, used as the queue's own put and feeder thread
// would use it: a slot of the queue's semaphore, the batch pickled into the
// bytes multiprocessing's pickler makes, written to the pipe under the queue's
// write lock, framed as the application's get reads them. Writing on the
// thread that has the batch saves waking a feeder thread, and taking the GIL
// for it, for every batch.
//
// Two writers take turns: the records mover, which may wait, and the thread
// that ends a loop turn (put_at_once), which never does: it writes a batch as
// far as the pipe takes it at once and keeps what is left, already pickled and
// framed, for the mover to write before anything else (finish_begun). While a
// message is begun its slot and the queue's write lock stay taken.
//
// The shutdown's flush hands the pipe back to the queue's own put: from then on
// no batch is written here, and the flush gets the pipe only once no message is
// half written.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

#include "core/worker/outbound_lanes.hpp"
#include "core/worker/pipe_message.hpp"

namespace sensor::tarnik {

namespace py = pybind11;

class DataPipe {
 public:
  // The pipe of `queue`, a multiprocessing queue: AttributeError for anything else. The GIL is held.
  explicit DataPipe(py::handle queue);
  DataPipe(const DataPipe&) = delete;
  DataPipe& operator=(const DataPipe&) = delete;

  // The bytes multiprocessing's pickler makes of `message`. Raises what pickling raises. The GIL is held.
  py::object pickle(py::handle message) const;
  // The bytes of a bytes object, valid while it lives. The GIL is held.
  static std::span<const std::uint8_t> bytes_of(py::handle pickled);

  // Sends the `pickled` message whole, or not at all: false when no slot came
  // within `timeout` (none when not `block`), when the pipe stayed taken for
  // `timeout`, when the stop came before its first byte was written, or after
  // the hand-over. A begun message is finished first. Raises OSError for a
  // broken pipe. The GIL is held; it is given up for the waits and the write.
  bool put(std::span<const std::uint8_t> pickled, bool block, double timeout, std::stop_token stop);

  // Sends a message as far as the pipe takes it now, with the GIL held
  // throughout: `pickle` makes its bytes once a slot and the pipe are had.
  // Sent, Begun (the rest waits for finish_begun), or NoRoom, with nothing
  // sent (no free slot, the pipe busy or handed over, or a begun message that
  // still waits). Raises what `pickle` raises, and OSError for a broken pipe.
  core::worker::AtOnce put_at_once(const std::function<std::span<const std::uint8_t>()>& pickle);

  // The rest of a begun message, written whole however long the reader takes
  // (only a broken pipe ends it: OSError). The GIL is held; it is given up to write.
  void finish_begun();

  // The pipe goes back to the queue's put once no message is half written, by
  // `deadline`; false when a message still holds it. The GIL is held.
  bool hand_over(std::chrono::steady_clock::time_point deadline);

  // Lets go of the queue's parts. The GIL is held.
  void release() noexcept;

 private:
  using Bytes = std::span<const std::uint8_t>;
  // `pickled` handed to `write` under the queue's write lock (waited for, or
  // else only when free). Raises OSError for a broken pipe. The GIL is held.
  core::worker::PipeWrite write_locked(Bytes pickled, bool wait,
                                       const std::function<core::worker::PipeWrite(Bytes)>& write);
  // What a begun message left, as far as the pipe takes it now; whether none is left. Raises OSError for a
  // broken pipe. `writing_` is held, and the GIL.
  bool write_rest_at_once();
  // The same, whole, however long the reader takes. `writing_` is held, and the GIL; it is given up to write.
  void finish_begun_locked();
  void unlock_queue() noexcept;

  PyObject* acquire_slot_ = nullptr;  // the semaphore's acquire and release
  PyObject* release_slot_ = nullptr;
  PyObject* lock_acquire_ = nullptr;  // the queue's write lock's acquire and release, or nullptr for no lock
  PyObject* lock_release_ = nullptr;
  PyObject* dumps_ = nullptr;   // pickle.dumps
  PyObject* writer_ = nullptr;  // the connection that owns the descriptor
  int fd_ = -1;
  std::timed_mutex writing_;        // held for each message, and for good after the hand-over
  bool handed_over_ = false;        // guarded by writing_, as below
  std::vector<std::uint8_t> rest_;  // the framed bytes of a begun message still to write
};

}  // namespace sensor::tarnik
