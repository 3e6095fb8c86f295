/*
 * A bounded first-in-first-out queue that holds either byte payloads or decoded records, with a
 * task counter for join() and one optional waker. C++ callers put and take directly, while the
 * Python type reaches the same queue through a generic queue surface whose Binding takes only
 * bytes in and turns a record into its wire table only when Python takes it. Waiting calls drop
 * the GIL around the wait alone. A successful put that the push reports as first fires the
 * registered waker at the end of the turn. The type is made once at the module's import and kept
 * for the process.
 */
#include "modules/velmora/decoding/bytes_queue.hpp"

#include <limits>
#include <string>

#include "core/records/lumet_wire.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/native_object.hpp"
#include "pyglue/native_type.hpp"
#include "pyglue/queue_surface.hpp"
#include "modules/velmora/decoding/turn_wakes.hpp"

namespace sensor::velmora {

namespace {

// Puts `value` as an item; a failed put gives it back unchanged.
template <typename Value, typename Push>
bool put_item(Value& value, core::TaskCounter& tasks, Push&& push) {
  // The value moves into the variant; on failure it is moved back out below, so the caller's
  // buffer is as it was.
  BytesQueue::Item item(std::move(value));
  tasks.add();  // before the item is visible, so that no consumer finishes it first
  // On a refused push the add is undone, so join() never waits on an item that was never queued.
  if (push(item)) return true;
  tasks.done();
  value = std::move(std::get<Value>(item));
  return false;
}

}  // namespace

bool BytesQueue::try_put(Bytes& item) {
  bool first = false;
  if (!put_item(item, tasks_, [&](Item& queued) { return items_.try_push(queued, &first); })) return false;
  // The waker fires only after a successful put, and only when the push reported it as first.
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
    // Only the blocking push runs without the GIL; the counter and the waker run with it held.
    return glue::without_gil([&] { return items_.push_for(queued, timeout, &first); });
  });
  if (first) arrived();
  return put;
}

std::optional<BytesQueue::Item> BytesQueue::take_within(std::chrono::nanoseconds timeout) {
  // A taken item stays unfinished; the caller must call mark_done for it.
  return glue::without_gil([&] { return items_.pop_for(timeout); });
}

bool BytesQueue::wake_on_arrival(std::shared_ptr<core::OneShotWake> wake) {
  // replaced is declared before the lock, so it is destroyed after the unlock: the old waker's
  // destructor runs outside wake_mutex_.
  std::shared_ptr<core::OneShotWake> replaced;
  std::lock_guard lock(wake_mutex_);
  replaced = std::exchange(wake_, std::move(wake));
  return true;
}

void BytesQueue::stop_waking(const core::OneShotWake* wake) {
  std::shared_ptr<core::OneShotWake> dropped;
  std::lock_guard lock(wake_mutex_);
  // Only the registered waker is dropped, so a late stop from an earlier waker cannot remove a
  // newer one; it is destroyed after the unlock.
  if (wake_.get() == wake) dropped = std::exchange(wake_, nullptr);
}

void BytesQueue::arrived() {
  std::shared_ptr<core::OneShotWake> wake;
  {
    std::lock_guard lock(wake_mutex_);
    // The waker is copied under the lock and fired outside it, so wake_at_turn_end never runs with
    // wake_mutex_ held.
    wake = wake_;
  }
  if (wake) wake_at_turn_end(wake);
}

BytesQueue::Bytes BytesQueue::wire_of(const LumetRecord& record) {
  // One encoder per thread, reused across calls and never shared between threads.
  thread_local core::records::LumetEncoder encoder;
  const auto wire = encoder.encode(record);
  return Bytes(wire.begin(), wire.end());
}

BytesQueue::Bytes BytesQueue::as_payload(Item&& item) {
  // A byte item is moved out as it is; only a record is encoded.
  if (Bytes* payload = std::get_if<Bytes>(&item)) return std::move(*payload);
  return wire_of(std::get<LumetRecord>(item));
}

bool BytesQueue::join_within(std::chrono::nanoseconds timeout) {
  return glue::without_gil([&] { return tasks_.wait_all_done_for(timeout); });
}

bool BytesQueue::put_nowait_bytes(std::span<const std::uint8_t> bytes, py::handle) {
  // The payload is copied; the Python object handle is not used.
  Bytes item(bytes.begin(), bytes.end());
  return try_put(item);
}

// Under one lock: no clear can begin meanwhile, as it needs the GIL that the caller holds.
void BytesQueue::take_burst(std::vector<Bytes>& out, const glue::BurstLimit& limit) {
  std::size_t bytes = 0;
  // A payload is refused only once the bytes already taken reach the limit, so the last one taken
  // may pass it: with max_bytes 100 and items of 60, 60 and 60, two are taken (120 bytes) and the
  // third stays. A record counts 0 bytes and passes while the total is still below the limit.
  take_done(out, limit.max_items, [&](std::size_t size) {
    if (bytes >= limit.max_bytes) return false;
    bytes += size;
    return true;
  });
}

std::vector<BytesQueue::Bytes> BytesQueue::take_all() {
  std::vector<Bytes> items;
  // No limit: every item now queued is taken and marked done.
  take_done(items, std::numeric_limits<std::size_t>::max(), [](std::size_t) { return true; });
  return items;
}

namespace {

using Bytes = BytesQueue::Bytes;
using SharedQueue = std::shared_ptr<BytesQueue>;

// Far above any queue of notifications or records; refuses a size whose
// bookkeeping alone would exhaust memory.
constexpr std::size_t kMaxCapacity = std::size_t{1} << 24;

// Null until add_bytes_queue_type runs.
PyTypeObject* g_type = nullptr;

constexpr glue::Constructor<1> kConstructor{
    "BytesQueue", {"maxsize"}, "Bounded FIFO queue of byte strings with the methods of queue.Queue."};

py::bytes as_bytes(const Bytes& item) { return py::bytes(reinterpret_cast<const char*>(item.data()), item.size()); }

// How Python's calls reach the queue: bytes in; out, a record item's wire table is made now.
struct Binding {
  static BytesQueue& queue_of(PyObject* self) { return *glue::value_of<SharedQueue>(self); }

  static Bytes item_from(py::handle item) {
    // PyBytes_Check also accepts bytes subclasses; a bytearray or memoryview raises.
    if (!PyBytes_Check(item.ptr())) glue::raise_incorrect_type("item", "bytes", item);
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(item.ptr()));
    return Bytes(data, data + PyBytes_GET_SIZE(item.ptr()));
  }

  static py::object to_python(std::optional<BytesQueue::Item>&& item) {
    if (const Bytes* payload = std::get_if<Bytes>(&*item)) return as_bytes(*payload);
    // A record item is encoded into its wire table only here, when Python takes it.
    return as_bytes(BytesQueue::wire_of(std::get<BytesQueue::LumetRecord>(*item)));
  }
};

using Surface = glue::QueueSurface<Binding>;

int queue_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return glue::guarded<int>(-1, [&] {
    const auto [maxsize] = glue::bind_arguments<1>(kConstructor.signature(), args, kwargs);
    // bool is a subclass of int, so True passes as 1.
    if (!PyLong_Check(maxsize.ptr())) glue::raise_incorrect_type("maxsize", "int", maxsize);
    const std::int64_t capacity = glue::host_int64(maxsize, "maxsize");
    // maxsize 0 or 16777217 raises ValueError; 1 through 16777216 (2 to the 24th) are accepted.
    if (capacity < 1 || static_cast<std::uint64_t>(capacity) > kMaxCapacity) {
      glue::raise_error(PyExc_ValueError, "maxsize must be from 1 to " + std::to_string(kMaxCapacity));
    }
    glue::initialise<SharedQueue>(self, [&] {
      return std::make_unique<SharedQueue>(std::make_shared<BytesQueue>(static_cast<std::size_t>(capacity)));
    });
    return 0;
  });
}

// Pickling is refused, as the items live only in C++.
PyMethodDef kMethods[] = {
    Surface::put_entry(),        Surface::put_nowait_entry(),    Surface::get_entry(),
    Surface::get_nowait_entry(), Surface::task_done_entry(),     Surface::join_entry(),
    Surface::qsize_entry(),      Surface::empty_entry(),         Surface::full_entry(),
    glue::kRefusePickling,       {nullptr, nullptr, 0, nullptr},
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

// It holds no Python objects, so it stays out of the collector.
PyType_Spec kSpec = {"sensor.velmora.BytesQueue", sizeof(glue::NativeObject<SharedQueue>), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, kSlots};

}  // namespace

std::shared_ptr<BytesQueue> bytes_queue_of(py::handle object) {
  // An exact type match only: for a subclass the caller falls back to the Python methods, which it
  // may override.
  if (!Py_IS_TYPE(object.ptr(), g_type)) return nullptr;  // a subclass may override what the native way skips
  return glue::value_of<SharedQueue>(object.ptr());
}

PyTypeObject* bytes_queue_type() { return g_type; }

void add_bytes_queue_type(py::module_& module) {
  // release() keeps one reference for good, so g_type never dangles.
  g_type = reinterpret_cast<PyTypeObject*>(
      glue::add_type(module, kSpec, "BytesQueue").release().ptr());  // kept for the process
}

}  // namespace sensor::velmora
