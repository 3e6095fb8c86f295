#include "modules/velmora/decoding/bytes_queue.hpp"

#include <string>

#include "core/records/lumet_wire.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/native_object.hpp"
#include "pyglue/native_type.hpp"
#include "pyglue/queue_waits.hpp"
#include "modules/velmora/velmora_api.hpp"
#include "modules/zentor/zentor_api.hpp"

namespace sensor::velmora {

namespace {

// Puts `value` as an item; a failed put gives it back unchanged.
template <typename Value, typename Push>
bool put_item(Value& value, core::TaskCounter& tasks, Push&& push) {
  BytesQueue::Item item(std::move(value));
  tasks.add();  // before the item is visible, so that no consumer finishes it first
  if (push(item)) return true;
  tasks.done();
  value = std::move(std::get<Value>(item));
  return false;
}

}  // namespace

bool BytesQueue::try_put(Bytes& item) {
  bool first = false;
  if (!put_item(item, tasks_, [&](Item& queued) { return items_.try_push(queued, &first); })) return false;
  if (first) arrived();
  return true;
}

bool BytesQueue::try_put(LumetRecord& record) {
  bool first = false;
  if (!put_item(record, tasks_, [&](Item& queued) { return items_.try_push(queued, &first); })) return false;
  if (first) arrived();
  return true;
}

bool BytesQueue::put_within(Bytes& item, std::chrono::nanoseconds timeout) {
  bool first = false;
  const bool put = put_item(item, tasks_, [&](Item& queued) {
    return glue::without_gil([&] { return items_.push_for(queued, timeout, &first); });
  });
  if (first) arrived();
  return put;
}

std::optional<BytesQueue::Item> BytesQueue::take_within(std::chrono::nanoseconds timeout) {
  return glue::without_gil([&] { return items_.pop_for(timeout); });
}

void BytesQueue::wake_on_arrival(std::shared_ptr<core::OneShotWake> wake) {
  std::shared_ptr<core::OneShotWake> replaced;
  std::lock_guard lock(wake_mutex_);
  replaced = std::exchange(wake_, std::move(wake));
}

void BytesQueue::stop_waking(const core::OneShotWake* wake) {
  std::shared_ptr<core::OneShotWake> dropped;
  std::lock_guard lock(wake_mutex_);
  if (wake_.get() == wake) dropped = std::exchange(wake_, nullptr);
}

void BytesQueue::arrived() {
  std::shared_ptr<core::OneShotWake> wake;
  {
    std::lock_guard lock(wake_mutex_);
    wake = wake_;
  }
  if (wake) wake->fire();
}

BytesQueue::Bytes BytesQueue::wire_of(const LumetRecord& record) {
  thread_local core::records::LumetEncoder encoder;
  const auto wire = encoder.encode(record);
  return Bytes(wire.begin(), wire.end());
}

BytesQueue::Bytes BytesQueue::as_payload(Item&& item) {
  if (Bytes* payload = std::get_if<Bytes>(&item)) return std::move(*payload);
  return wire_of(std::get<LumetRecord>(item));
}

bool BytesQueue::join_within(std::chrono::nanoseconds timeout) {
  return glue::without_gil([&] { return tasks_.wait_all_done_for(timeout); });
}

namespace {

using glue::Signature;
using Bytes = BytesQueue::Bytes;

// Far above any queue of notifications or records; refuses a size whose
// bookkeeping alone would exhaust memory.
constexpr std::size_t kMaxCapacity = std::size_t{1} << 24;

PyTypeObject* g_type = nullptr;

BytesQueue& queue_of(PyObject* self) { return glue::value_of<BytesQueue>(self); }

constexpr const char* kInitParameters[] = {"maxsize"};
constexpr Signature kInitSignature{"BytesQueue", kInitParameters, 1};
constexpr const char* kPutParameters[] = {"item", "block", "timeout"};
constexpr Signature kPutSignature{"put", kPutParameters, 1};
constexpr const char* kItemParameters[] = {"item"};
constexpr Signature kPutNowaitSignature{"put_nowait", kItemParameters, 1};
constexpr const char* kGetParameters[] = {"block", "timeout"};
constexpr Signature kGetSignature{"get", kGetParameters, 0};

Bytes item_bytes(py::handle item) {
  if (!PyBytes_Check(item.ptr())) glue::raise_incorrect_type("item", "bytes", item);
  const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(item.ptr()));
  return Bytes(data, data + PyBytes_GET_SIZE(item.ptr()));
}

py::bytes as_bytes(const Bytes& item) { return py::bytes(reinterpret_cast<const char*>(item.data()), item.size()); }

// What Python gets of an item: a record item's wire table is made now.
py::bytes as_bytes(const BytesQueue::Item& item) {
  if (const Bytes* payload = std::get_if<Bytes>(&item)) return as_bytes(*payload);
  return as_bytes(BytesQueue::wire_of(std::get<BytesQueue::LumetRecord>(item)));
}

int queue_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return glue::guarded<int>(-1, [&] {
    const auto [maxsize] = glue::bind_arguments<1>(kInitSignature, args, kwargs);
    if (!PyLong_Check(maxsize.ptr())) glue::raise_incorrect_type("maxsize", "int", maxsize);
    const std::int64_t capacity = glue::host_int64(maxsize, "maxsize");
    if (capacity < 1 || static_cast<std::uint64_t>(capacity) > kMaxCapacity) {
      glue::raise_error(PyExc_ValueError, "maxsize must be from 1 to " + std::to_string(kMaxCapacity));
    }
    glue::initialise<BytesQueue>(self,
                                 [&] { return std::make_unique<BytesQueue>(static_cast<std::size_t>(capacity)); });
    return 0;
  });
}

py::object put(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto [item, block, timeout] = glue::bind_arguments<3>(kPutSignature, args, nargs, kwnames);
  BytesQueue& queue = queue_of(self);
  Bytes bytes = item_bytes(item);
  glue::put_or_full(block, timeout, [&](std::chrono::nanoseconds slice) { return queue.put_within(bytes, slice); });
  return py::none();
}

py::object put_nowait(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto [item] = glue::bind_arguments<1>(kPutNowaitSignature, args, nargs, kwnames);
  Bytes bytes = item_bytes(item);
  if (!queue_of(self).try_put(bytes)) glue::raise_queue_error("Full");
  return py::none();
}

py::object get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto [block, timeout] = glue::bind_arguments<2>(kGetSignature, args, nargs, kwnames);
  BytesQueue& queue = queue_of(self);
  return as_bytes(
      *glue::get_or_empty(block, timeout, [&](std::chrono::nanoseconds slice) { return queue.take_within(slice); }));
}

py::object get_nowait(PyObject* self) {
  std::optional<BytesQueue::Item> item = queue_of(self).try_take();
  if (!item) glue::raise_queue_error("Empty");
  return as_bytes(*item);
}

py::object task_done(PyObject* self) {
  if (!queue_of(self).mark_done()) glue::raise_error(PyExc_ValueError, "task_done() called too many times");
  return py::none();
}

py::object join(PyObject* self) {
  BytesQueue& queue = queue_of(self);
  glue::retry_in_slices(std::nullopt, [&](std::chrono::nanoseconds slice) { return queue.join_within(slice); });
  return py::none();
}

py::object qsize(PyObject* self) { return py::int_(queue_of(self).size()); }
py::object empty(PyObject* self) { return py::bool_(queue_of(self).empty()); }
py::object full(PyObject* self) { return py::bool_(queue_of(self).size() >= queue_of(self).capacity()); }
py::object maxsize(PyObject* self) { return py::int_(queue_of(self).capacity()); }

PyMethodDef kMethods[] = {
    glue::method<&put>("put",
                       "put($self, item, block=True, timeout=None)\n--\n\n"
                       "Queues the bytes item, waiting for room as queue.Queue.put does; queue.Full when none came."),
    glue::method<&put_nowait>("put_nowait", "put_nowait($self, item)\n--\n\nput(item, False)."),
    glue::method<&get>("get",
                       "get($self, block=True, timeout=None)\n--\n\n"
                       "The oldest item, waiting for one as queue.Queue.get does; queue.Empty when none came."),
    glue::method<&get_nowait>("get_nowait", "get_nowait($self)\n--\n\nget(False)."),
    glue::method<&task_done>("task_done", "task_done($self)\n--\n\nMarks one taken item as processed."),
    glue::method<&join>("join", "join($self)\n--\n\nWaits until every item put has been marked done."),
    glue::method<&qsize>("qsize", "qsize($self)\n--\n\nThe number of items waiting."),
    glue::method<&empty>("empty", "empty($self)\n--\n\nWhether no item is waiting."),
    glue::method<&full>("full", "full($self)\n--\n\nWhether maxsize items are waiting."),
    glue::kRefusePickling,
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kAttributes[] = {
    glue::getter<&maxsize>("maxsize"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_init, reinterpret_cast<void*>(queue_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(glue::destroy_native<BytesQueue>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kAttributes},
    {Py_tp_members, glue::native_members<BytesQueue>},
    {Py_tp_doc, const_cast<char*>("BytesQueue(maxsize)\n--\n\n"
                                  "Bounded FIFO queue of byte strings with the methods of queue.Queue.")},
    {0, nullptr},
};

// It holds no Python objects, so it stays out of the collector.
PyType_Spec kSpec = {"sensor.velmora.BytesQueue", sizeof(glue::NativeObject<BytesQueue>), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, kSlots};

}  // namespace

BytesQueue* bytes_queue_of(py::handle object) {
  if (!Py_IS_TYPE(object.ptr(), g_type)) return nullptr;  // a subclass may override what the fast path skips
  return &queue_of(object.ptr());
}

bool queue_empty(py::handle queue) {
  if (const BytesQueue* bytes = bytes_queue_of(queue)) return bytes->empty();
  return glue::call_method(queue, "empty").cast<bool>();
}

std::size_t queue_size(py::handle queue) {
  if (const BytesQueue* bytes = bytes_queue_of(queue)) return bytes->size();
  return glue::call_method(queue, "qsize").cast<std::size_t>();
}

void add_bytes_queue_type(py::module_& module) {
  g_type = reinterpret_cast<PyTypeObject*>(
      glue::add_type(module, kSpec, "BytesQueue").release().ptr());  // kept for the process
}

namespace {

int try_put_copy(PyObject* queue, const std::uint8_t* data, std::size_t size) {
  return glue::guarded<int>(-1, [&] {
    BytesQueue* target = bytes_queue_of(queue);
    if (target == nullptr) glue::raise_error(PyExc_TypeError, "expected a sensor.velmora.BytesQueue");
    Bytes item(data, data + size);
    return target->try_put(item) ? 1 : 0;
  });
}

}  // namespace

void add_c_api(py::module_& module) {
  static const VelmoraApi api{glue::api_header<VelmoraApi>(kVelmoraApiVersion), g_type, try_put_copy};
  glue::publish_api(module, "_C_API", kVelmoraApiCapsule, api);
}

void register_bytes_queue() {
  static const zentor::ByteQueueType queue{g_type, try_put_copy};
  zentor::zentor_api().register_byte_queue(&queue);
}

}  // namespace sensor::velmora
