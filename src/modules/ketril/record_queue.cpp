#include "record_queue.hpp"

#include "pyglue/exit_safe.hpp"

#include <cmath>

namespace sensor::ketril {

namespace {

constexpr auto kDropReportInterval = std::chrono::seconds(5);
// Blocking waits from Python wake this often to let signals (Ctrl-C) through.
constexpr auto kSignalCheckInterval = std::chrono::milliseconds(100);

}  // namespace

RecordQueue::RecordQueue(std::size_t capacity, std::string channel_name)
    : items_(capacity), drops_(kDropReportInterval), channel_name_(std::move(channel_name)) {}

RecordQueue::~RecordQueue() {
  std::vector<PyObject*> left;
  while (auto item = items_.try_pop()) left.push_back(*item);
  if (left.empty()) return;
  glue::with_gil_if_alive([&left]() {
    for (PyObject* item : left) Py_DECREF(item);
  });
}

bool RecordQueue::offer(py::handle record) {
  PyObject* item = record.inc_ref().ptr();
  if (items_.try_push(item)) return true;
  Py_DECREF(item);
  if (const std::uint64_t count = drops_.note_drop(core::DropReport::Clock::now())) write_drop_line(count);
  return false;
}

bool RecordQueue::put_within(py::handle value, std::chrono::nanoseconds timeout) {
  PyObject* item = value.inc_ref().ptr();
  bool queued = false;
  {
    glue::ReleasedGil released;
    queued = items_.push_for(item, timeout);
  }
  if (!queued) Py_DECREF(item);
  return queued;
}

void RecordQueue::put_stop_marker() { items_.push_unbounded(py::none().release().ptr()); }

py::object RecordQueue::take_within(std::chrono::nanoseconds timeout) {
  std::optional<PyObject*> item;
  {
    glue::ReleasedGil released;
    item = items_.pop_for(timeout);
  }
  if (!item) return py::object();
  return py::reinterpret_steal<py::object>(*item);
}

void RecordQueue::take_batch(std::vector<PyObject*>& out, std::size_t max_items, std::stop_token stop) {
  items_.pop_batch(out, max_items, std::move(stop), [](PyObject* item) { return is_stop_marker(item); });
}

void RecordQueue::discard_in_child() {
  while (auto item = items_.try_pop()) Py_DECREF(*item);
  drops_.take_pending();
}

void RecordQueue::report_drops() {
  if (const std::uint64_t count = drops_.take_pending()) write_drop_line(count);
}

void RecordQueue::report_due_drops() {
  if (const std::uint64_t count = drops_.take_due(core::DropReport::Clock::now())) write_drop_line(count);
}

void RecordQueue::write_drop_line(std::uint64_t count) const {
  PySys_FormatStderr("sensor.ketril: %llu log record%s of logger '%s' dropped: %zu records were waiting to be written\n",
                     static_cast<unsigned long long>(count), count == 1 ? "" : "s", channel_name_.c_str(),
                     capacity());
}

namespace {

// queue.Queue's timeout rules: None waits without a limit, a negative one is refused.
std::optional<std::chrono::nanoseconds> wait_limit(bool block, py::handle timeout) {
  if (!block) return std::chrono::nanoseconds(0);
  if (timeout.is_none()) return std::nullopt;
  const double seconds = py::cast<double>(timeout);
  if (seconds < 0 || std::isnan(seconds)) throw py::value_error("'timeout' must be a non-negative number");
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::min(seconds, 1e9)));
}

py::object queue_exception(const char* name) { return py::module_::import("queue").attr(name); }

// Runs attempt(slice) until it succeeds or `limit` has passed; between slices the GIL is
// taken to let signal handlers run.
template <typename Attempt>
bool retry_until(std::optional<std::chrono::nanoseconds> limit, Attempt&& attempt) {
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::nanoseconds(0));
  for (;;) {
    auto slice = std::chrono::nanoseconds(kSignalCheckInterval);
    if (limit) slice = std::min(slice, std::max(std::chrono::nanoseconds(0), deadline - std::chrono::steady_clock::now()));
    if (attempt(slice)) return true;
    if (limit && std::chrono::steady_clock::now() >= deadline) return false;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

}  // namespace

void add_record_queue_type(py::module_& module) {
  py::class_<RecordQueue, std::shared_ptr<RecordQueue>>(
      module, "_RecordQueue", "Bounded FIFO queue of log records between a channel's loggers and its writer thread.",
      py::metaclass(reinterpret_cast<PyObject*>(&PyType_Type)))  // a plain class to the host
      .def(py::init([](std::size_t maxsize, std::string name) { return std::make_shared<RecordQueue>(maxsize, name); }),
           py::arg("maxsize"), py::arg("name") = "")
      .def_property_readonly("maxsize", &RecordQueue::capacity)
      .def("qsize", &RecordQueue::size)
      .def("empty", [](const RecordQueue& queue) { return queue.size() == 0; })
      .def("full", [](const RecordQueue& queue) { return queue.size() >= queue.capacity(); })
      .def(
          "put",
          [](RecordQueue& queue, py::object item, bool block, py::object timeout) {
            const auto limit = wait_limit(block, timeout);
            if (!retry_until(limit, [&](std::chrono::nanoseconds slice) { return queue.put_within(item, slice); })) {
              PyErr_SetNone(queue_exception("Full").ptr());
              throw py::error_already_set();
            }
          },
          py::arg("item"), py::arg("block") = true, py::arg("timeout") = py::none())
      .def("put_nowait",
           [](RecordQueue& queue, py::object item) {
             if (!queue.put_within(item, std::chrono::nanoseconds(0))) {
               PyErr_SetNone(queue_exception("Full").ptr());
               throw py::error_already_set();
             }
           })
      .def(
          "get",
          [](RecordQueue& queue, bool block, py::object timeout) {
            const auto limit = wait_limit(block, timeout);
            py::object item;
            retry_until(limit, [&](std::chrono::nanoseconds slice) {
              item = queue.take_within(slice);
              return static_cast<bool>(item);
            });
            if (!item) {
              PyErr_SetNone(queue_exception("Empty").ptr());
              throw py::error_already_set();
            }
            return item;
          },
          py::arg("block") = true, py::arg("timeout") = py::none())
      .def("get_nowait", [](RecordQueue& queue) {
        py::object item = queue.take_within(std::chrono::nanoseconds(0));
        if (!item) {
          PyErr_SetNone(queue_exception("Empty").ptr());
          throw py::error_already_set();
        }
        return item;
      });
}

}  // namespace sensor::ketril
