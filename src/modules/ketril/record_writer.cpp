#include "record_writer.hpp"

#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/native_object.hpp"
#include "pyglue/native_type.hpp"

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

RecordWriter::RecordWriter(py::handle queue, py::object handler, std::string thread_name)
    : queue_object_(py::reinterpret_borrow<py::object>(queue)),
      queue_(record_queue_of(queue, "queue")),
      handler_(std::move(handler)),
      thread_name_(std::move(thread_name)) {}

RecordWriter::~RecordWriter() {
  // A writer that is dropped (or collected) while running is stopped as stop() would.
  if (!running() || !glue::host_usable()) return;
  try {
    stop();
  } catch (py::error_already_set& error) {
    error.discard_as_unraisable("sensor.ketril log writer");  // an interrupt of the wait
  }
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
  thread_.reset();  // the fork has made it forget its thread (see pyglue/fork_child.hpp)
  try {
    start();
  } catch (py::error_already_set& error) {
    // A child forked while the parent was exiting cannot start threads: its
    // records stay queued, as they would for a stopped writer.
    if (!error.matches(PyExc_RuntimeError)) throw;
  }
}

namespace {

PyObject* g_writer_type = nullptr;  // _RecordWriter, made once with the module

constexpr glue::Constructor<3> kConstructor{"_RecordWriter",
                                            {"queue", "handler", "name"},
                                            "Writer thread of a log channel: drains its queue into one handler."};

RecordWriter& writer_of(PyObject* self) { return glue::value_of<RecordWriter>(self); }

int writer_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return glue::guarded<int>(-1, [&] {
    const auto [queue, handler, name] = glue::bind_arguments<3>(kConstructor.signature(), args, kwargs);
    record_queue_of(queue, "queue");
    std::string thread_name(glue::exact_str(name, "name"));
    glue::initialise<RecordWriter>(self, [&] {
      return std::make_unique<RecordWriter>(queue, py::reinterpret_borrow<py::object>(handler), std::move(thread_name));
    });
    return 0;
  });
}

py::object start(PyObject* self) {
  writer_of(self).start();
  return py::none();
}

py::object stop(PyObject* self) {
  writer_of(self).stop();
  return py::none();
}

py::object get_running(PyObject* self) { return py::bool_(writer_of(self).running()); }
py::object get_queue(PyObject* self) { return writer_of(self).queue_object(); }
py::object get_handlers(PyObject* self) { return py::make_tuple(writer_of(self).handler()); }
py::object get_respect_handler_level(PyObject* self) {
  writer_of(self);
  return py::bool_(true);
}
py::object get_name(PyObject* self) { return py::str(writer_of(self).thread_name()); }

int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (const RecordWriter* writer = glue::native_object<RecordWriter>(self)->value) {
    Py_VISIT(writer->queue_object().ptr());
    Py_VISIT(writer->handler().ptr());
  }
  return 0;
}

PyMethodDef kMethods[] = {
    glue::declare_method<&start>("start", "Starts the thread; a second call does nothing."),
    glue::declare_method<&stop>("stop", "Waits until the thread has written everything queued before the call."),
    glue::kRefusePickling,
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kAttributes[] = {
    glue::getter<&get_running>("running"),   glue::getter<&get_queue>("queue"),
    glue::getter<&get_handlers>("handlers"), glue::getter<&get_respect_handler_level>("respect_handler_level"),
    glue::getter<&get_name>("name"),         {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_init, reinterpret_cast<void*>(writer_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(glue::destroy_native<RecordWriter>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    // A writer in a cycle of garbage stops as it would when dropped, then lets go of its handler.
    {Py_tp_clear, reinterpret_cast<void*>(glue::clear_native<RecordWriter>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kAttributes},
    {Py_tp_members, glue::native_members<RecordWriter>},
    {Py_tp_doc, const_cast<char*>(kConstructor.type_doc())},
    {0, nullptr},
};

PyType_Spec kSpec = {"sensor.ketril._RecordWriter", sizeof(glue::NativeObject<RecordWriter>), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, kSlots};

}  // namespace

RecordWriter& record_writer_of(py::handle object) {
  if (!PyObject_TypeCheck(object.ptr(), reinterpret_cast<PyTypeObject*>(g_writer_type))) {
    glue::raise_incorrect_type("writer", kSpec.name, object);
  }
  return glue::value_of<RecordWriter>(object.ptr());
}

void add_record_writer_type(py::module_& module) {
  g_writer_type = glue::add_type(module, kSpec, "_RecordWriter").release().ptr();  // kept for the process
}

}  // namespace sensor::ketril
