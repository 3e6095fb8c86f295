// The queue between a profile's intake and its callback threads. Its bound
// keeps a callback that is slower than its records from growing the backlog
// without end: past it the newest item is dropped and counted, and the drops
// are reported at most once per interval. After close() nothing more is taken
// in, and each consumer finds one end marker behind the items already queued.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <vector>

#include "core/bounded_queue.hpp"
#include "core/drop_report.hpp"

namespace sensor::core::profile {

// T is movable and default-constructible; a default T is the end marker, which
// is_end(item) recognises.
template <typename T>
class CallbackQueue {
 public:
  using Clock = DropReport::Clock;

  enum class Outcome { Queued, Dropped, Closed };
  struct Pushed {
    Outcome outcome;
    std::uint64_t report;  // drops to report now (0: none)
    bool first = false;    // queued into the empty queue: with Wake::Later its consumers wait for wake()
  };
  using Wake = typename BoundedQueue<T>::Wake;

  CallbackQueue(std::size_t capacity, Clock::duration report_interval) : items_(capacity), report_(report_interval) {}

  Pushed push(T& item, Clock::time_point now, Wake wake = Wake::Now) {
    std::lock_guard lock(producer_);
    if (closed_) return {Outcome::Closed, 0};
    bool first = false;
    if (items_.try_push(item, &first, wake)) return {Outcome::Queued, report_.take_due(now), first};
    dropped_.fetch_add(1);
    return {Outcome::Dropped, report_.note_drop(now)};
  }

  // Waits for items (or `stop`) and moves up to `max_items` to `out`; false
  // once this consumer took its end marker.
  template <typename IsEnd>
  bool pop_batch(std::vector<T>& out, std::size_t max_items, std::stop_token stop, IsEnd&& is_end) {
    items_.pop_batch(out, max_items, stop, is_end);
    if (out.empty() || !is_end(out.back())) return true;
    out.pop_back();
    return false;
  }

  // Refuses later items; `consumers` end markers follow the queued ones.
  void close(std::size_t consumers) {
    {
      std::lock_guard lock(producer_);
      if (closed_) return;
      closed_ = true;
    }
    for (std::size_t i = 0; i < consumers; ++i) items_.push_unbounded(T{});
  }

  // Wakes the consumers that a push with Wake::Later left waiting.
  void wake() { items_.wake_consumers(); }

  bool closed() const {
    std::lock_guard lock(producer_);
    return closed_;
  }
  std::uint64_t dropped() const noexcept { return dropped_.load(); }
  std::size_t size() const { return items_.size(); }

 private:
  BoundedQueue<T> items_;
  mutable std::mutex producer_;
  DropReport report_;    // guarded by producer_
  bool closed_ = false;  // guarded by producer_
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace sensor::core::profile
