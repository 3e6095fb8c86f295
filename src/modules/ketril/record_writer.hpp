// The writer of one log channel: a named thread that takes records from the
// channel's queue in arrival order and hands each to the file handler (when the
// record's level reaches the handler's), until it takes a stop marker.
#pragma once

#include "record_queue.hpp"

#include "pyglue/owned_thread.hpp"

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

namespace sensor::ketril {

namespace py = pybind11;

class RecordWriter {
 public:
  // `queue` is a _RecordQueue object (TypeError otherwise).
  RecordWriter(py::handle queue, py::object handler, std::string thread_name);
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // GIL held. Starts the thread; a second call does nothing.
  void start();
  // GIL held. Puts a stop marker behind what is queued (through a full queue too),
  // then waits without a limit until the thread has written everything before it.
  // When the exit hook has already ended the thread, writes what is queued itself.
  void stop();
  bool running() const;

  const py::object& queue_object() const { return queue_object_; }
  const py::object& handler() const { return handler_; }
  const std::string& thread_name() const { return thread_name_; }

  // In a forked child the thread is gone: a new one takes over the queue.
  void restart_in_child();

 private:
  py::object queue_object_;
  std::shared_ptr<RecordQueue> queue_;
  py::object handler_;
  std::string thread_name_;
  std::shared_ptr<glue::OwnedThread> thread_;
  bool stopped_ = false;  // stop() has run; guarded by the GIL
};

// The host type `_RecordWriter`.
void add_record_writer_type(py::module_& module);

// The writer of a _RecordWriter object; TypeError for anything else.
RecordWriter& record_writer_of(py::handle object);

}  // namespace sensor::ketril
