// The methods of queue.Queue for the package's native queue types, written
// once: put and get with block and timeout, the _nowait forms,
// qsize/empty/full, task_done/join and maxsize, each a body and its entry for
// the type's method table (glue::method) or attributes (glue::getter). A type
// lists the ones it has.
//
// `Binding` tells how an object reaches its queue and how items cross:
//   static Queue& queue_of(PyObject* self);      (or a small view by value)
//   static Item item_from(py::handle value);     raises the TypeError for a wrong item
//   static py::object to_python(Taken&& taken);  what a take gave, when it gave an item
// and the queue has, called with the GIL held:
//   bool try_put(Item&);  bool put_within(Item&, std::chrono::nanoseconds);  a failed put leaves the item
//   Taken try_take();  Taken take_within(std::chrono::nanoseconds);         Taken tests false for none
//   std::size_t size() const;  std::size_t capacity() const;
//   bool mark_done();  bool join_within(std::chrono::nanoseconds);          for task_done and join
// The waits release the GIL themselves.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <optional>
#include <utility>

#include "pyglue/arguments.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/native_type.hpp"
#include "pyglue/queue_waits.hpp"

namespace sensor::glue {

namespace py = pybind11;

namespace queue_signatures {

inline constexpr const char* kPutParameters[] = {"item", "block", "timeout"};
inline constexpr Signature kPut{"put", kPutParameters, 1};
inline constexpr const char* kItemParameters[] = {"item"};
inline constexpr Signature kPutNowait{"put_nowait", kItemParameters, 1};
inline constexpr const char* kGetParameters[] = {"block", "timeout"};
inline constexpr Signature kGet{"get", kGetParameters, 0};

}  // namespace queue_signatures

template <typename Binding>
struct QueueSurface {
  static py::object put(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const auto [value, block, timeout] = bind_arguments<3>(queue_signatures::kPut, args, nargs, kwnames);
    auto&& queue = Binding::queue_of(self);
    auto item = Binding::item_from(value);
    put_or_full(block, timeout, [&](std::chrono::nanoseconds slice) { return queue.put_within(item, slice); });
    return py::none();
  }

  static py::object put_nowait(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const auto [value] = bind_arguments<1>(queue_signatures::kPutNowait, args, nargs, kwnames);
    auto&& queue = Binding::queue_of(self);
    auto item = Binding::item_from(value);
    if (!queue.try_put(item)) raise_queue_error("Full");
    return py::none();
  }

  static py::object get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const auto [block, timeout] = bind_arguments<2>(queue_signatures::kGet, args, nargs, kwnames);
    auto&& queue = Binding::queue_of(self);
    return Binding::to_python(
        get_or_empty(block, timeout, [&](std::chrono::nanoseconds slice) { return queue.take_within(slice); }));
  }

  static py::object get_nowait(PyObject* self) {
    auto taken = Binding::queue_of(self).try_take();
    if (!taken) raise_queue_error("Empty");
    return Binding::to_python(std::move(taken));
  }

  static py::object task_done(PyObject* self) {
    if (!Binding::queue_of(self).mark_done()) raise_error(PyExc_ValueError, "task_done() called too many times");
    return py::none();
  }

  static py::object join(PyObject* self) {
    auto&& queue = Binding::queue_of(self);
    retry_in_slices(std::nullopt, [&](std::chrono::nanoseconds slice) { return queue.join_within(slice); });
    return py::none();
  }

  static py::object qsize(PyObject* self) { return py::int_(Binding::queue_of(self).size()); }
  static py::object empty(PyObject* self) { return py::bool_(Binding::queue_of(self).size() == 0); }
  static py::object full(PyObject* self) {
    auto&& queue = Binding::queue_of(self);
    return py::bool_(queue.size() >= queue.capacity());
  }
  static py::object maxsize(PyObject* self) { return py::int_(Binding::queue_of(self).capacity()); }

  static constexpr PyMethodDef put_entry() {
    return method<&put>("put",
                        "put($self, item, block=True, timeout=None)\n--\n\n"
                        "Queues item, waiting for room as queue.Queue.put does; queue.Full when none came.");
  }
  static constexpr PyMethodDef put_nowait_entry() {
    return method<&put_nowait>("put_nowait", "put_nowait($self, item)\n--\n\nput(item, False).");
  }
  static constexpr PyMethodDef get_entry() {
    return method<&get>("get",
                        "get($self, block=True, timeout=None)\n--\n\n"
                        "The oldest item, waiting for one as queue.Queue.get does; queue.Empty when none came.");
  }
  static constexpr PyMethodDef get_nowait_entry() {
    return method<&get_nowait>("get_nowait", "get_nowait($self)\n--\n\nget(False).");
  }
  static constexpr PyMethodDef task_done_entry() {
    return method<&task_done>("task_done", "task_done($self)\n--\n\nMarks one taken item as processed.");
  }
  static constexpr PyMethodDef join_entry() {
    return method<&join>("join", "join($self)\n--\n\nWaits until every item put has been marked done.");
  }
  static constexpr PyMethodDef qsize_entry() {
    return method<&qsize>("qsize", "qsize($self)\n--\n\nThe number of items waiting.");
  }
  static constexpr PyMethodDef empty_entry() {
    return method<&empty>("empty", "empty($self)\n--\n\nWhether no item is waiting.");
  }
  static constexpr PyMethodDef full_entry() {
    return method<&full>("full", "full($self)\n--\n\nWhether maxsize items are waiting.");
  }
  static constexpr PyGetSetDef maxsize_entry() { return getter<&maxsize>("maxsize"); }
};

}  // namespace sensor::glue
