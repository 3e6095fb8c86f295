#include "pyglue/data_path_queue.hpp"

#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/imported.hpp"
#include "pyglue/queue_waits.hpp"

namespace sensor::glue {

namespace {

using Bytes = DataPathQueue::Bytes;

constinit glue::Imported g_stdlib_queue{"queue", "Queue"};

py::bytes as_bytes(std::span<const std::uint8_t> bytes) {
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A payload's bytes; false, with no Python error left, for an item that is no bytes-like object.
bool copy_payload(py::handle item, Bytes& into) {
  Py_buffer view;
  if (PyObject_GetBuffer(item.ptr(), &view, PyBUF_SIMPLE) < 0) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(view.buf);
  into.assign(bytes, bytes + view.len);
  PyBuffer_Release(&view);
  return true;
}

// Any other queue object, through its own methods.
class PythonQueue final : public DataPathQueue {
 public:
  PythonQueue(py::object queue, RecordWire record_wire) : queue_(std::move(queue)), record_wire_(record_wire) {}

  // Its owner may end on a thread without the GIL.
  ~PythonQueue() override {
    PyObject* held[] = {queue_.release().ptr(), put_nowait_.release().ptr(), get_nowait_.release().ptr(),
                        task_done_.release().ptr()};
    glue::with_gil_if_alive([&held] {
      for (PyObject* object : held) Py_XDECREF(object);
    });
  }

  bool put_nowait_bytes(std::span<const std::uint8_t> bytes, py::handle object = py::handle()) override {
    try {
      glue::call(method(put_nowait_, "put_nowait"),
                 object ? py::reinterpret_borrow<py::object>(object) : py::object(as_bytes(bytes)));
      return true;
    } catch (py::error_already_set& failure) {
      if (failure.matches(glue::queue_full_error())) return false;
      throw;
    }
  }

  bool put_nowait_record(LumetRecord& record) override {
    if (record_wire_ == nullptr) raise_error(PyExc_TypeError, "this queue takes no records");
    return put_nowait_bytes(record_wire_(record));
  }
  bool keeps_records() const override { return false; }

  std::optional<Item> get_nowait() override {
    py::object item;
    try {
      item = glue::call(method(get_nowait_, "get_nowait"));
    } catch (py::error_already_set& failure) {
      if (failure.matches(glue::queue_empty_error())) return std::nullopt;
      throw;
    }
    Bytes payload;
    if (!copy_payload(item, payload)) PyErr_Clear();
    return Item(std::move(payload));
  }

  void task_done() override { glue::call(method(task_done_, "task_done")); }

  // One item at a time: get_nowait, copy, task_done. An item that is no
  // bytes-like object is lost without its task_done, and ends the take.
  void take_burst(std::vector<Bytes>& out, const BurstLimit& limit) override {
    std::size_t taken = 0, bytes = 0;
    while (taken < limit.max_items && bytes < limit.max_bytes && limit.keep_taking()) {
      py::object item;
      try {
        item = glue::call(method(get_nowait_, "get_nowait"));
      } catch (py::error_already_set& failure) {
        if (failure.matches(glue::queue_empty_error())) return;  // emptied by another consumer
        throw;
      }
      Bytes payload;
      if (!copy_payload(item, payload)) throw py::error_already_set();
      task_done();
      bytes += payload.size();
      out.push_back(std::move(payload));
      ++taken;
    }
  }

  std::vector<Bytes> take_all() override {
    std::vector<Bytes> items;
    if (take_all_at_once(items)) return items;
    try {
      for (std::size_t left = qsize(); left > 0; --left) {
        const py::object item = glue::call(method(get_nowait_, "get_nowait"));
        task_done();
        keep_payload(item, items);
      }
    } catch (py::error_already_set& failure) {
      if (!failure.matches(PyExc_Exception)) throw;
    } catch (const py::cast_error&) {  // a size that is no count
    }
    return items;
  }

  std::size_t qsize() override { return glue::call_method(queue_, "qsize").cast<std::size_t>(); }
  bool empty() override { return glue::call_method(queue_, "empty").cast<bool>(); }

  bool wake_on_arrival(std::shared_ptr<core::OneShotWake>) override { return false; }
  void stop_waking(const core::OneShotWake*) override {}

  int visit_references(const std::function<int(PyObject*)>& visit) const override {
    for (const py::object* held : {&queue_, &put_nowait_, &get_nowait_, &task_done_}) {
      if (*held) {
        if (const int result = visit(held->ptr())) return result;
      }
    }
    return 0;
  }

 private:
  // The queue's method, looked up at its first use: the queue's own for the rest of this way's life.
  const py::object& method(py::object& cached, const char* name) {
    if (!cached) cached = glue::get_attribute(queue_, name);
    return cached;
  }

  // A payload's bytes, kept for the rescue of responses; an item that is not a
  // payload is dropped all the same.
  static void keep_payload(py::handle item, std::vector<Bytes>& items) {
    Bytes payload;
    if (copy_payload(item, payload)) {
      items.push_back(std::move(payload));
    } else {
      PyErr_Clear();
    }
  }

  // A queue.Queue, or a subclass, gives up every waiting payload in one step
  // with respect to its producer and consumer: under its own mutex, settling its
  // task count and waking its putters and joiners as its own calls would.
  bool take_all_at_once(std::vector<Bytes>& items) {
    const int is_stdlib = PyObject_IsInstance(queue_.ptr(), g_stdlib_queue.get().ptr());
    if (is_stdlib < 0) PyErr_Clear();
    if (is_stdlib != 1) return false;
    py::object mutex = queue_.attr("mutex");
    glue::call_method(mutex, "acquire");
    try {
      py::object waiting = queue_.attr("queue");
      const py::list taken(waiting);
      glue::call_method(waiting, "clear");
      for (py::handle item : taken) keep_payload(item, items);
      const long long unfinished =
          queue_.attr("unfinished_tasks").cast<long long>() - static_cast<long long>(taken.size());
      queue_.attr("unfinished_tasks") = unfinished > 0 ? unfinished : 0;
      if (unfinished <= 0) glue::call_method(queue_.attr("all_tasks_done"), "notify_all");
      glue::call_method(queue_.attr("not_full"), "notify_all");
    } catch (...) {
      glue::call_method(mutex, "release");
      throw;
    }
    glue::call_method(mutex, "release");
    return true;
  }

  py::object queue_;
  RecordWire record_wire_;
  py::object put_nowait_, get_nowait_, task_done_;
};

}  // namespace

DataPathQueuePtr python_queue(py::handle object, RecordWire record_wire) {
  return std::make_shared<PythonQueue>(py::reinterpret_borrow<py::object>(object), record_wire);
}

}  // namespace sensor::glue
