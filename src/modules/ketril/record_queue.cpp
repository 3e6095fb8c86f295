/*
 * Queues log records between a channel's loggers and its writer thread, with a bounded capacity.
 * Each queued item owns one reference: it is taken when the item is put and handed back to the
 * caller when the item is taken. Waits that can block release the GIL. offer() counts the records
 * it turns away, and write_drop_line reports them on stderr no more often than the report
 * interval, or at once when report_drops() is called. The _RecordQueue Python type holds the queue
 * through a shared_ptr, and record_queue_of hands that shared_ptr to C++ callers.
 */
#include "record_queue.hpp"

#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/imported.hpp"
#include "pyglue/native_object.hpp"
#include "pyglue/native_type.hpp"
#include "pyglue/queue_surface.hpp"

namespace sensor::ketril {

namespace {

// A drop line is written no more often than once per this interval by offer() and
// report_due_drops(); report_drops() ignores the interval.
constexpr auto kDropReportInterval = std::chrono::seconds(5);

constinit glue::Imported g_sys{"sys"};

}  // namespace

RecordQueue::RecordQueue(std::size_t capacity, std::string channel_name)
    : items_(capacity), drops_(kDropReportInterval), channel_name_(std::move(channel_name)) {}

// Items are popped without the GIL, and the GIL is taken only when there are references to drop.
RecordQueue::~RecordQueue() {
  std::vector<PyObject*> left;
  while (auto item = items_.try_pop()) left.push_back(*item);
  if (left.empty()) return;
  glue::with_gil_if_alive([&left]() {
    for (PyObject* item : left) Py_DECREF(item);
  });
}

bool RecordQueue::try_put(py::handle value) {
  // The reference is taken before the push so the queue owns one; it is given back when the queue
  // is full.
  PyObject* item = value.inc_ref().ptr();
  if (items_.try_push(item)) return true;
  Py_DECREF(item);
  return false;
}

bool RecordQueue::offer(py::handle record) {
  if (try_put(record)) return true;
  // note_drop returns a count only when a line is due; otherwise it returns 0 and the drop is held
  // for a later report.
  if (const std::uint64_t count = drops_.note_drop(core::DropReport::Clock::now())) write_drop_line(count);
  return false;
}

bool RecordQueue::put_within(py::handle value, std::chrono::nanoseconds timeout) {
  // The reference is taken while the GIL is held, and on a timeout it is dropped only after the
  // GIL is back.
  PyObject* item = value.inc_ref().ptr();
  bool queued = false;
  {
    glue::ReleasedGil released;
    queued = items_.push_for(item, timeout);
  }
  if (!queued) Py_DECREF(item);
  return queued;
}

// None is the stop marker; it is pushed past the capacity bound, so stopping never waits on a full
// queue.
void RecordQueue::put_stop_marker() { items_.push_unbounded(py::none().release().ptr()); }

py::object RecordQueue::try_take() {
  std::optional<PyObject*> item = items_.try_pop();
  // A null object means nothing was waiting, which keeps it apart from None, the stop marker.
  if (!item) return py::object();
  return py::reinterpret_steal<py::object>(*item);
}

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
  // The batch ends at a stop marker, so the writer sees the marker before any record put after it.
  items_.pop_batch(out, max_items, std::move(stop), [](PyObject* item) { return is_stop_marker(item); });
}

// Queued records and any pending drop count are discarded without writing a drop line.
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

// Through the parking calls: sys.stderr.write is Python code that may give the GIL up, and a
// thread that the host ends there at exit must park, not unwind through its callers' frames.
// Best effort, as the host's own writes to stderr: a stream that is gone or fails takes no line.
void RecordQueue::write_drop_line(std::uint64_t count) const {
  try {
    py::object stream = glue::get_attribute(g_sys.get(), "stderr");
    if (stream.is_none()) return;
    PyObject* line = PyUnicode_FromFormat(
        "sensor.ketril: %llu log record%s of logger '%s' dropped: %zu records were waiting to be written\n",
        static_cast<unsigned long long>(count), count == 1 ? "" : "s", channel_name_.c_str(), capacity());
    if (line == nullptr) throw py::error_already_set();
    glue::call_method(stream, "write", py::reinterpret_steal<py::object>(line));
  } catch (py::error_already_set&) {
  }
}

namespace {

// The Python object holds the queue with the writer thread that drains it.
using SharedQueue = std::shared_ptr<RecordQueue>;

PyObject* g_queue_type = nullptr;  // _RecordQueue, made once with the module

constexpr glue::Constructor<2> kConstructor{
    "_RecordQueue",
    {"maxsize", "name=''"},
    "Bounded FIFO queue of log records between a channel's loggers and its writer thread."};

// How Python's calls reach the queue: any object goes in and comes out as it is.
struct Binding {
  // The queue is reached through the shared_ptr stored in the native object.
  static RecordQueue& queue_of(PyObject* self) { return *glue::value_of<SharedQueue>(self); }
  static py::handle item_from(py::handle value) { return value; }
  static py::object to_python(py::object&& item) { return std::move(item); }
};

using Surface = glue::QueueSurface<Binding>;

std::size_t capacity_argument(py::handle maxsize) {
  // Any object with __index__ is accepted; a negative value makes PyLong_AsSize_t raise
  // OverflowError.
  if (!PyIndex_Check(maxsize.ptr())) glue::raise_incorrect_type("maxsize", "int", maxsize);
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(maxsize.ptr()));
  if (!index) throw py::error_already_set();
  const std::size_t capacity = PyLong_AsSize_t(index.ptr());
  // -1 is also a valid size_t, so only a pending error marks a failure.
  if (capacity == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return capacity;
}

int queue_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Any failure leaves a Python error set and makes __init__ return -1.
  return glue::guarded<int>(-1, [&] {
    const auto [maxsize, name] = glue::bind_arguments<2>(kConstructor.signature(), args, kwargs);
    const std::size_t capacity = capacity_argument(maxsize);
    // An absent name gives an empty channel name in drop lines.
    std::string channel = name ? std::string(glue::exact_str(name, "name")) : std::string();
    glue::initialise<SharedQueue>(self, [&] {
      return std::make_unique<SharedQueue>(std::make_shared<RecordQueue>(capacity, std::move(channel)));
    });
    return 0;
  });
}

PyMethodDef kMethods[] = {
    Surface::qsize_entry(),      Surface::empty_entry(),      Surface::full_entry(),
    Surface::put_entry(),        Surface::put_nowait_entry(), Surface::get_entry(),
    Surface::get_nowait_entry(), glue::kRefusePickling,       {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kAttributes[] = {
    Surface::maxsize_entry(),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_init, reinterpret_cast<void*>(queue_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(glue::destroy_native<SharedQueue>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kAttributes},
    {Py_tp_members, glue::native_members<SharedQueue>},
    {Py_tp_doc, const_cast<char*>(kConstructor.type_doc())},
    {0, nullptr},
};

// Out of the collector: the writer thread takes records off the queue without
// the GIL, so the collector could not count the references the queue holds.
PyType_Spec kSpec = {"sensor.ketril._RecordQueue", sizeof(glue::NativeObject<SharedQueue>), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, kSlots};

}  // namespace

std::shared_ptr<RecordQueue> record_queue_of(py::handle object, const char* name) {
  // PyObject_TypeCheck also accepts subclasses, which the base-type flag allows.
  if (!PyObject_TypeCheck(object.ptr(), reinterpret_cast<PyTypeObject*>(g_queue_type))) {
    glue::raise_incorrect_type(name, kSpec.name, object);
  }
  // The caller gets its own shared_ptr, so the queue outlives the Python object as long as the
  // caller keeps it.
  return glue::value_of<SharedQueue>(object.ptr());
}

void add_record_queue_type(py::module_& module) {
  // The reference from add_type is kept in g_queue_type for the rest of the process, so the type
  // check in record_queue_of always has a live type object.
  g_queue_type = glue::add_type(module, kSpec, "_RecordQueue").release().ptr();  // kept for the process
}

}  // namespace sensor::ketril
