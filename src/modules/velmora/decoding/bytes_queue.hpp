// BytesQueue: a bounded first-in-first-out queue of byte strings with the
// surface of queue.Queue (pyglue/queue_surface.hpp), and the data path's
// native DataPathQueue. The items live in C++, so the intake takes a whole burst
// in one step, and the hand-off queues a decoded record as it is: it becomes
// its wire table only if Python takes it, and the intake's own drain hands it
// on without encoding and decoding it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "core/bounded_queue.hpp"
#include "core/one_shot_wake.hpp"
#include "core/records/lumet_record.hpp"
#include "core/task_counter.hpp"
#include "pyglue/data_path_queue.hpp"

namespace sensor::velmora {

namespace py = pybind11;

class BytesQueue final : public glue::DataPathQueue {
 public:
  explicit BytesQueue(std::size_t capacity) : items_(capacity) {}

  std::size_t capacity() const { return items_.capacity(); }
  std::size_t size() const { return items_.size(); }

  // put_nowait and get_nowait for C++ callers; the item counts as unfinished
  // until marked done. A failed put leaves the item as it was.
  bool try_put(Bytes& item);
  bool try_put(LumetRecord& record);
  std::optional<Item> try_take() { return items_.try_pop(); }
  // Waits up to `timeout`: without the GIL, which the caller holds.
  bool put_within(Bytes& item, std::chrono::nanoseconds timeout);
  std::optional<Item> take_within(std::chrono::nanoseconds timeout);
  bool join_within(std::chrono::nanoseconds timeout);
  // False when no item is unfinished.
  bool mark_done(std::size_t count = 1) { return tasks_.done(count); }

  // Without waiting: moves payloads to `out` while fewer than `max_items` were
  // taken and fits(size in bytes) holds for the next one; each is marked done
  // at once. A record item comes out as its wire table (counted as 0 bytes).
  template <typename Fits>
  std::size_t take_done(std::vector<Bytes>& out, std::size_t max_items, Fits&& fits) {
    const auto item_fits = [&](const Item& item) {
      const Bytes* payload = std::get_if<Bytes>(&item);
      return fits(payload != nullptr ? payload->size() : std::size_t{0});
    };
    const std::size_t taken = items_.try_pop_batch(out, max_items, item_fits, as_payload);
    if (taken > 0) tasks_.done(taken);
    return taken;
  }

  // The data path's calls.
  bool put_nowait_bytes(std::span<const std::uint8_t> bytes, py::handle object = py::handle()) override;
  bool put_nowait_record(LumetRecord& record) override { return try_put(record); }
  bool keeps_records() const override { return true; }
  std::optional<Item> get_nowait() override { return try_take(); }
  void task_done() override { mark_done(); }
  void take_burst(std::vector<Bytes>& out, const glue::BurstLimit& limit) override;
  std::vector<Bytes> take_all() override;
  std::size_t qsize() override { return size(); }
  bool empty() override { return items_.size() == 0; }
  // The waker lives while the queue holds it.
  bool wake_on_arrival(std::shared_ptr<core::OneShotWake> wake) override;
  void stop_waking(const core::OneShotWake* wake) override;
  int visit_references(const std::function<int(PyObject*)>&) const override { return 0; }

  // A record item's wire table.
  static Bytes wire_of(const LumetRecord& record);
  static Bytes as_payload(Item&& item);

 private:
  void arrived();

  core::BoundedQueue<Item> items_;
  core::TaskCounter tasks_;
  std::mutex wake_mutex_;
  std::shared_ptr<core::OneShotWake> wake_;  // guarded by wake_mutex_
};

// The BytesQueue that `object` is exactly, or null (a queue.Queue, a subclass).
std::shared_ptr<BytesQueue> bytes_queue_of(py::handle object);

void add_bytes_queue_type(py::module_& module);
PyTypeObject* bytes_queue_type();

}  // namespace sensor::velmora
