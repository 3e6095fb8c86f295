// BytesQueue: a bounded first-in-first-out queue of byte strings with the
// surface of queue.Queue (put/get with block and timeout, the _nowait forms,
// qsize/empty/full, task_done/join, maxsize; queue.Full and queue.Empty as it
// raises them). The items live in C++, so the intake takes a whole burst in
// one step and the hand-off queues a serialised record without making a
// Python object.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/bounded_queue.hpp"
#include "core/task_counter.hpp"

namespace sensor::velmora {

namespace py = pybind11;

class BytesQueue {
 public:
  using Bytes = std::vector<std::uint8_t>;
  explicit BytesQueue(std::size_t capacity) : items_(capacity) {}

  std::size_t capacity() const { return items_.capacity(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.size() == 0; }

  // put_nowait and get_nowait for C++ callers; the item counts as unfinished until marked done.
  bool try_put(Bytes& item);
  std::optional<Bytes> try_take() { return items_.try_pop(); }
  // Waits up to `timeout`: without the GIL, which the caller holds.
  bool put_within(Bytes& item, std::chrono::nanoseconds timeout);
  std::optional<Bytes> take_within(std::chrono::nanoseconds timeout);
  bool join_within(std::chrono::nanoseconds timeout);
  // False when no item is unfinished.
  bool mark_done(std::size_t count = 1) { return tasks_.done(count); }

  // Without waiting: moves items to `out` while fewer than `max_items` were
  // taken and fits(item) holds for the next one; each is marked done at once.
  template <typename Fits>
  std::size_t take_done(std::vector<Bytes>& out, std::size_t max_items, Fits&& fits) {
    const std::size_t taken = items_.try_pop_batch(out, max_items, fits);
    if (taken > 0) tasks_.done(taken);
    return taken;
  }

 private:
  core::BoundedQueue<Bytes> items_;
  core::TaskCounter tasks_;
};

// The BytesQueue that `object` is exactly, or null (a queue.Queue, a subclass).
BytesQueue* bytes_queue_of(py::handle object);

// empty() and qsize() of a raw or parsed queue: a BytesQueue's own, else through Python.
bool queue_empty(py::handle queue);
std::size_t queue_size(py::handle queue);

void add_bytes_queue_type(py::module_& module);
// Publishes sensor.velmora._C_API (velmora_api.hpp); after add_bytes_queue_type.
void add_c_api(py::module_& module);

}  // namespace sensor::velmora
