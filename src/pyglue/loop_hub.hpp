// Hands work from C++ threads to an asyncio loop. Producers push C++ tasks to a
// bounded queue without the GIL; only when the queue goes from empty to
// non-empty do they take the GIL, once, for loop.call_soon_threadsafe(drain).
// The drain runs every queued task on the loop's thread with the GIL held.
//
// Tasks capture C++ data only: they are made and may be destroyed on threads
// that do not hold the GIL.
#pragma once

#include "pyglue/api.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace sensor::glue {

namespace py = pybind11;

class SENSOR_GLUE_API LoopHub : public std::enable_shared_from_this<LoopHub> {
 public:
  using Task = std::function<void()>;
  static constexpr std::size_t kDefaultCapacity = 65536;

  // The hub of `loop`, shared by every producer for that loop; made on first
  // use. The GIL is held.
  static std::shared_ptr<LoopHub> of(py::handle loop);

  ~LoopHub();

  // Any thread, GIL or not. False when the loop is closed or gone, or the
  // queue is full; the task is then dropped unrun.
  bool post(Task task);

  // On the loop's thread: a future of the loop that complete() resolves.
  struct PendingFuture {
    std::uint64_t id;
    py::object future;
  };
  PendingFuture create_future();

  // Any thread: resolves future `id` with make_value(), called on the loop's
  // thread; an exception thrown by make_value becomes the future's exception.
  // A future that is already done (cancelled) is left alone.
  bool complete(std::uint64_t id, std::function<py::object()> make_value);

  // On the loop's thread: drops future `id`, which nothing will complete now,
  // cancelling it if it is still pending; a later complete() of it does nothing.
  void forget(std::uint64_t id);

  bool closed() const;
  std::size_t pending_futures() const { return futures_.size(); }  // loop thread

 private:
  explicit LoopHub(std::size_t capacity) : capacity_(capacity) {}
  bool wake_loop();
  void drain();
  void close_queue();
  void settle(std::uint64_t id, const std::function<py::object()>& make_value);
  py::object take_future(std::uint64_t id);  // out of the table; null when it is not there
  void forget_done_futures();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<Task> queue_;    // guarded by mutex_
  bool wake_pending_ = false;  // guarded by mutex_
  bool closed_ = false;        // guarded by mutex_

  // Python objects, touched with the GIL only.
  PyObject* loop_ref_ = nullptr;  // weak reference to the loop
  PyObject* drain_ = nullptr;     // the callable handed to call_soon_threadsafe
  std::unordered_map<std::uint64_t, py::object> futures_;
  std::uint64_t next_future_id_ = 1;
  // Done (cancelled) futures are swept out when the table reaches this size, which
  // then doubles with what is still pending, so that many pending futures cost no
  // sweep per creation.
  static constexpr std::size_t kSweepThreshold = 1024;
  std::size_t next_sweep_ = kSweepThreshold;
};

}  // namespace sensor::glue
