// The queue between a profile's intake and its callback threads. Its bound
// keeps a callback that is slower than its records from growing the backlog
// without end: past it the newest item is dropped and counted, and the drops
// are reported at most once per interval, the rest of a burst of them once the
// backlog has drained. A producer whose items can be held back rather than
// lost (a replay's records) waits for room instead, as long as the consumers
// take. After close() nothing more is taken in, and each consumer finds one end
// marker behind the items already queued.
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

  // Whether a push now would find the queue at its bound.
  bool full() const { return items_.size() >= items_.capacity(); }

  // Waits, holding none of the queue's locks, until the consumers have made room (true), or until they took
  // and finished nothing for `quiet` or the queue was closed (false): a batch of slow items makes room only
  // once it is done, and its consumer is not stuck while it finishes them. Its consumers are woken first: a
  // burst's producer may have left them asleep (Wake::Later). Once a wait has run out, the next returns false
  // at once until the consumers move again: a stuck consumer holds its producer once. One producer waits at a
  // time.
  bool wait_for_room(std::chrono::nanoseconds quiet) {
    std::uint64_t moved = progress_.load();
    if (moved == stuck_at_.load()) return false;
    items_.wake_consumers();
    while (!items_.wait_for_room(quiet, [this] { return closed_.load(); })) {
      const std::uint64_t now = progress_.load();
      if (now == moved || closed_.load()) {
        stuck_at_.store(now);
        return false;
      }
      moved = now;
    }
    return true;
  }

  // A consumer finished one item of its batch.
  void note_done() { progress_.fetch_add(1); }

  // Waits for items (or `stop`) and moves up to `max_items` to `out`; false
  // once this consumer took its end marker.
  template <typename IsEnd>
  bool pop_batch(std::vector<T>& out, std::size_t max_items, std::stop_token stop, IsEnd&& is_end) {
    items_.pop_batch(out, max_items, stop, is_end);
    if (!out.empty()) progress_.fetch_add(1);
    if (out.empty() || !is_end(out.back())) return true;
    out.pop_back();
    return false;
  }

  // The drops to report now, asked by a consumer after each batch it ran: the rest of a burst of them once the
  // queue has drained, else once an interval has passed since the last report (0: none).
  std::uint64_t drops_due(Clock::time_point now) {
    std::lock_guard lock(producer_);
    return items_.size() == 0 ? report_.take_pending() : report_.take_due(now);
  }

  // Refuses later items; `consumers` end markers follow the queued ones.
  void close(std::size_t consumers) {
    {
      std::lock_guard lock(producer_);
      if (closed_) return;
      closed_ = true;
    }
    items_.wake_producers();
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
  DropReport report_;                // guarded by producer_
  std::atomic<bool> closed_{false};  // written under producer_
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> progress_{0};           // batches the consumers took and items they finished
  std::atomic<std::uint64_t> stuck_at_{UINT64_MAX};  // progress_ when a wait for room last ran out
};

}  // namespace sensor::core::profile
