// The read end of an inter-process queue of the worker, taken as the queue's
// get() takes a message: under the queue's reader lock its framed bytes read
// from the pipe, its slot given back, then unpickled; without the Python
// frames that get() runs for each message. Only the intake's thread uses it.
#pragma once

#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>

namespace sensor::dorvalt {

namespace py = pybind11;

class QueueReader {
 public:
  explicit QueueReader(py::handle queue);

  int fd() const { return fd_; }

  // The next message. The GIL is held; a read that has to wait for bytes gives it up. EOFError once the
  // writer is gone with the pipe empty, OSError when the pipe fails or a message ends early.
  py::object get();

 private:
  int fd_;
  py::object lock_acquire_, lock_release_;  // the queue's reader lock; none without one
  py::object slot_release_;                 // the queue's semaphore of free slots
  py::object loads_;
  std::vector<std::uint8_t> payload_;  // kept between messages, within a bound
};

}  // namespace sensor::dorvalt
