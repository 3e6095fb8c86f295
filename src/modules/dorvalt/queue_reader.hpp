// The read end of an inter-process queue of the worker, taken as the queue's
// get() takes messages, without the Python frames that get() runs for each: a
// read of what the pipe holds under the queue's reader lock, then each whole
// message in it in turn, its slot given back, unpickled (a batch of records
// straight from its bytes, record_batches.hpp). Only the intake's
// thread uses it; it reads only when the loop found the pipe readable, so no
// read waits, and a message that has not come whole waits for the next.
#pragma once

#include <optional>

#include <pybind11/pybind11.h>

#include "core/worker/pipe_message.hpp"
#include "record_batches.hpp"

namespace sensor::dorvalt {

namespace py = pybind11;

class QueueReader {
 public:
  explicit QueueReader(py::handle queue);

  int fd() const { return fd_; }

  // Whether a whole message was read already and waits.
  bool holds_message() const { return pipe_.holds_message(); }

  // The next message: a whole one read already, else after a read of the pipe, which has something to read;
  // none while the next has not come whole. The GIL is held. EOFError once the writer is gone with nothing of
  // a message left, OSError when the pipe fails or the writer went in the middle of a message.
  std::optional<py::object> take();

 private:
  int fd_;
  py::object lock_acquire_, lock_release_;  // the queue's reader lock; none without one
  py::object slot_release_;                 // the queue's semaphore of free slots
  py::object loads_;
  core::worker::PipeReader pipe_;
  RecordBatches record_batches_;
};

}  // namespace sensor::dorvalt
