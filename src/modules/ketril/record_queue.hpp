// The bounded queue of one log channel: log records on their way from the
// loggers' queue handler to the channel's writer thread. Producers never wait
// (a record that finds 10000 pending is dropped and counted); None is the
// writer's stop marker and always gets through.
#pragma once

#include "core/bounded_queue.hpp"
#include "core/drop_report.hpp"

#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace sensor::ketril {

namespace py = pybind11;

class RecordQueue {
 public:
  RecordQueue(std::size_t capacity, std::string channel_name);
  ~RecordQueue();  // releases what is still queued, with the GIL
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;

  std::size_t capacity() const noexcept { return items_.capacity(); }
  std::size_t size() const { return items_.size(); }

  // GIL held. False when the queue is full; the record is then counted as dropped.
  bool offer(py::handle record);
  // GIL held. False when the queue is full (nothing is counted).
  bool try_put(py::handle item);
  // GIL held; waits with the GIL released. False when no room came in time.
  bool put_within(py::handle item, std::chrono::nanoseconds timeout);
  // GIL held: a stop marker behind everything queued, whatever the bound.
  void put_stop_marker();
  // GIL held: an item, or a null object when none waits.
  py::object try_take();
  // GIL held: an item, or a null object when none came in time.
  py::object take_within(std::chrono::nanoseconds timeout);

  // The writer thread, without the GIL: waits for items (or `stop`) and moves
  // up to `max_items` owned references to `out`, ending after a stop marker.
  void take_batch(std::vector<PyObject*>& out, std::size_t max_items, std::stop_token stop);
  static bool is_stop_marker(PyObject* item) noexcept { return item == Py_None; }

  // GIL held: reports drops that were not reported yet on stderr.
  void report_drops();
  // GIL held: the same, once the report interval has passed since the last report.
  void report_due_drops();

  // Around fork(), see core::BoundedQueue: the first three inside fork() itself
  // (no Python). Then, in the child with the GIL, discard_in_child drops the
  // records and drops inherited from the parent: they are the parent's to write and report.
  void lock_for_fork() { items_.lock_for_fork(); }
  void unlock_in_parent() { items_.unlock_in_parent(); }
  void reset_locks_in_child() { items_.reset_in_child(); }
  void discard_in_child();

 private:
  void write_drop_line(std::uint64_t count) const;

  core::BoundedQueue<PyObject*> items_;  // owned references
  core::DropReport drops_;               // guarded by the GIL
  std::string channel_name_;
};

// The host type `_RecordQueue` (queue.Queue's methods but task_done and join).
void add_record_queue_type(py::module_& module);

// The queue of a _RecordQueue object; the incorrect-type TypeError, naming the
// argument `name`, for anything else.
std::shared_ptr<RecordQueue> record_queue_of(py::handle object, const char* name);

}  // namespace sensor::ketril
