#include "record_writer.hpp"

#include "pyglue/exit_safe.hpp"

#include <algorithm>
#include <vector>

namespace sensor::ketril {

namespace {

// Records handled per taking of the GIL.
constexpr std::size_t kBatchSize = 256;

// What the thread needs; it outlives the Python writer object when the thread
// is still draining.
struct WriterTarget {
  WriterTarget(std::shared_ptr<RecordQueue> queue, py::handle handler)
      : queue(std::move(queue)), handler(handler.inc_ref().ptr()) {}
  WriterTarget(const WriterTarget&) = delete;
  WriterTarget& operator=(const WriterTarget&) = delete;

  std::shared_ptr<RecordQueue> queue;
  PyObject* handler;  // owned; released with the GIL

  ~WriterTarget() {
    PyObject* owned = handler;
    glue::with_gil_if_alive([owned]() { Py_DECREF(owned); });
  }
};

// The GIL is held. A handler that fails is reported and the writer goes on: one bad
// record must not end the log. `locked`: the writer holds the handler's lock and
// the handler has no filters, so emit() does what handle() would.
void write_one(py::handle handler, py::handle record, bool locked) {
  try {
    py::object record_level = record.attr("levelno");
    py::object handler_level = handler.attr("level");
    const int passes = PyObject_RichCompareBool(record_level.ptr(), handler_level.ptr(), Py_GE);
    if (passes < 0) throw py::error_already_set();
    if (passes == 1) glue::call_method(handler, locked ? "emit" : "handle", record);
  } catch (py::error_already_set& error) {
    error.discard_as_unraisable("sensor.ketril log writer");
  }
}

// Takes the handler's lock for a whole batch when it has no filters (the common
// case), instead of once per record; false when records must go through handle().
bool lock_for_batch(py::handle handler) {
  try {
    if (py::len(handler.attr("filters")) != 0) return false;
    glue::call_method(handler, "acquire");
    return true;
  } catch (py::error_already_set& error) {
    error.discard_as_unraisable("sensor.ketril log writer");
    return false;
  }
}

void unlock_after_batch(py::handle handler) {
  try {
    glue::call_method(handler, "release");
  } catch (py::error_already_set& error) {
    error.discard_as_unraisable("sensor.ketril log writer");
  }
}

// Sets a handler's flush_deferred, where it has one; plain handlers flush per record.
void defer_flush(py::handle handler, bool deferred) {
  try {
    if (py::hasattr(handler, "flush_deferred")) handler.attr("flush_deferred") = deferred;
  } catch (py::error_already_set& error) {
    error.discard_as_unraisable("sensor.ketril log writer");
  }
}

// Writes `batch` (the GIL is held) and flushes the file once; true when it ended with the stop marker.
bool write_batch(py::handle handler, const std::vector<PyObject*>& batch) {
  bool stop_marker = false;
  defer_flush(handler, true);
  const bool locked = lock_for_batch(handler);
  for (PyObject* item : batch) {
    if (RecordQueue::is_stop_marker(item)) {
      stop_marker = true;
    } else {
      write_one(handler, item, locked);
    }
    Py_DECREF(item);
  }
  if (locked) unlock_after_batch(handler);
  defer_flush(handler, false);
  try {
    glue::call_method(handler, "flush");
  } catch (py::error_already_set& error) {
    error.discard_as_unraisable("sensor.ketril log writer");
  }
  return stop_marker;
}

void run(const std::shared_ptr<WriterTarget>& target, std::stop_token stop) {
  std::vector<PyObject*> batch;
  batch.reserve(kBatchSize);
  for (;;) {
    batch.clear();
    target->queue->take_batch(batch, kBatchSize, stop);
    if (batch.empty()) {
      if (stop.stop_requested()) return;  // the exit hook: everything queued is written
      continue;
    }
    glue::HeldGil gil;
    const bool stop_marker = write_batch(target->handler, batch);
    target->queue->report_due_drops();  // the rest of a burst of drops, without waiting for stop()
    if (stop_marker) return;
  }
}

// The GIL is held. Writes, on the calling thread, the records queued now (up to a stop marker);
// records that come meanwhile are not waited for.
void write_queued_now(RecordQueue& queue, py::handle handler) {
  std::stop_source no_wait;
  no_wait.request_stop();
  std::vector<PyObject*> batch;
  for (std::size_t left = queue.size(); left > 0; left -= batch.size()) {
    batch.clear();
    queue.take_batch(batch, std::min(left, kBatchSize), no_wait.get_token());
    if (batch.empty() || write_batch(handler, batch)) return;
  }
}

}  // namespace

RecordWriter::RecordWriter(std::shared_ptr<RecordQueue> queue, py::object handler, std::string thread_name)
    : queue_(std::move(queue)), handler_(std::move(handler)), thread_name_(std::move(thread_name)) {}

RecordWriter::~RecordWriter() {
  // A writer that is dropped while running is stopped as stop() would.
  if (running() && glue::host_usable()) stop();
}

void RecordWriter::start() {
  if (thread_) return;
  auto target = std::make_shared<WriterTarget>(queue_, handler_);
  thread_ = glue::OwnedThread::start({.name = thread_name_, .daemon = true},
                                     [target](std::stop_token stop) { run(target, std::move(stop)); });
}

void RecordWriter::stop() {
  if (!thread_ || stopped_) return;
  stopped_ = true;
  if (thread_->finished()) {
    // The process exit hook ended the thread before the host's exit functions and the last
    // non-daemon threads ran: what they logged since is written here.
    write_queued_now(*queue_, handler_);
    return;
  }
  queue_->put_stop_marker();
  thread_->close(-1.0);
}

bool RecordWriter::running() const { return thread_ && !thread_->finished(); }

void RecordWriter::restart_in_child() {
  if (!thread_ || stopped_) return;
  thread_->forget_in_child();
  thread_.reset();
  try {
    start();
  } catch (py::error_already_set& error) {
    // A child forked while the parent was exiting cannot start threads: its
    // records stay queued, as they would for a stopped writer.
    if (!error.matches(PyExc_RuntimeError)) throw;
  }
}

void add_record_writer_type(py::module_& module) {
  py::class_<RecordWriter, std::shared_ptr<RecordWriter>>(
      module, "_RecordWriter", "Writer thread of a log channel: drains its queue into one handler.",
      py::metaclass(reinterpret_cast<PyObject*>(&PyType_Type)))  // a plain class to the host
      .def(py::init([](std::shared_ptr<RecordQueue> queue, py::object handler, std::string name) {
             return std::make_shared<RecordWriter>(std::move(queue), std::move(handler), std::move(name));
           }),
           py::arg("queue"), py::arg("handler"), py::arg("name"))
      .def("start", &RecordWriter::start)
      .def("stop", &RecordWriter::stop)
      .def_property_readonly("running", &RecordWriter::running)
      .def_property_readonly("queue", &RecordWriter::queue)
      .def_property_readonly("handlers", [](const RecordWriter& writer) { return py::make_tuple(writer.handler()); })
      .def_property_readonly("respect_handler_level", [](const RecordWriter&) { return true; })
      .def_property_readonly("name", &RecordWriter::thread_name);
}

}  // namespace sensor::ketril
