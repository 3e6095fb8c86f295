// A FIFO queue between threads with a bound on the items that producers may
// leave in it. Producers that must never wait use try_push; push_for and
// wait_for_room wait a bounded time for room; push_unbounded is for control
// entries (a stop marker) that must get through a full queue. A consumer
// takes items in batches. A producer that hands on a burst may leave the
// waiting consumers asleep until its last item (Wake::Later, then
// wake_consumers()).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace sensor::core {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  enum class Wake { Now, Later };

  std::size_t capacity() const noexcept { return capacity_; }

  // Without the lock: the size as of the last change, which other threads may be making.
  std::size_t size() const { return size_.load(std::memory_order_acquire); }

  // False, leaving `item` as it was, when the queue holds `capacity` items or
  // more. `was_empty`, when given, tells whether the item is the only one now.
  // With Wake::Later a consumer waiting on the empty queue waits on until
  // wake_consumers().
  bool try_push(T& item, bool* was_empty = nullptr, Wake wake = Wake::Now) {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      if (items_.size() >= capacity_) return false;
      first = items_.empty();
      items_.push_back(std::move(item));
      counted();
    }
    if (first && wake == Wake::Now) not_empty_.notify_all();  // consumers wait only while it is empty
    if (was_empty) *was_empty = first;
    return true;
  }

  void wake_consumers() { not_empty_.notify_all(); }

  // Waits up to `timeout` for room; false, leaving `item` as it was, when none came.
  bool push_for(T& item, std::chrono::nanoseconds timeout, bool* was_empty = nullptr) {
    bool first = false;
    {
      std::unique_lock lock(mutex_);
      if (!not_full_.wait_for(lock, timeout, [this] { return items_.size() < capacity_; })) return false;
      first = items_.empty();
      items_.push_back(std::move(item));
      counted();
    }
    not_empty_.notify_one();
    if (was_empty) *was_empty = first;
    return true;
  }

  // Waits up to `timeout` for room, or until `stop()` holds (asked under the lock: whoever makes it hold then
  // calls wake_producers()); whether there is room.
  template <typename Stop>
  bool wait_for_room(std::chrono::nanoseconds timeout, Stop&& stop) {
    std::unique_lock lock(mutex_);
    not_full_.wait_for(lock, timeout, [&] { return items_.size() < capacity_ || stop(); });
    return items_.size() < capacity_;
  }

  // Wakes the producers that wait for room, so that they look at their stop again.
  void wake_producers() {
    // Through the lock: a waiter that asked its stop before the change is waiting by now, and is woken.
    {
      const std::lock_guard lock(mutex_);
    }
    not_full_.notify_all();
  }

  void push_unbounded(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
      counted();
    }
    not_empty_.notify_one();
  }

  std::optional<T> try_pop() {
    std::optional<T> item;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return item;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
      counted();
    }
    not_full_.notify_one();
    return item;
  }

  std::optional<T> pop_for(std::chrono::nanoseconds timeout) {
    std::optional<T> item;
    {
      std::unique_lock lock(mutex_);
      if (!not_empty_.wait_for(lock, timeout, [this] { return !items_.empty(); })) return item;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
      counted();
    }
    not_full_.notify_one();
    return item;
  }

  // Waits until an item is queued or `stop` is requested, then moves up to
  // `max_items` items to `out`, ending after the first one for which
  // is_last(item) holds (the items behind it stay queued). Returns how many.
  template <typename IsLast>
  std::size_t pop_batch(std::vector<T>& out, std::size_t max_items, std::stop_token stop, IsLast&& is_last) {
    std::size_t taken = 0;
    {
      std::unique_lock lock(mutex_);
      not_empty_.wait(lock, stop, [this] { return !items_.empty(); });
      taken = move_batch(out, max_items, is_last);
      counted();
    }
    if (taken > 0) not_full_.notify_all();
    return taken;
  }

  // Without waiting: moves queued items to `out` while fewer than `max_items`
  // were taken and fits(item) holds for the next one. Returns how many.
  template <typename Fits>
  std::size_t try_pop_batch(std::vector<T>& out, std::size_t max_items, Fits&& fits) {
    return try_pop_batch(out, max_items, fits, [](T&& item) { return std::move(item); });
  }

  // The same into a vector of another type: out gets convert(std::move(item)).
  template <typename Out, typename Fits, typename Convert>
  std::size_t try_pop_batch(std::vector<Out>& out, std::size_t max_items, Fits&& fits, Convert&& convert) {
    std::size_t taken = 0;
    {
      std::lock_guard lock(mutex_);
      while (taken < max_items && !items_.empty() && fits(items_.front())) {
        out.push_back(convert(std::move(items_.front())));
        items_.pop_front();
        ++taken;
      }
      counted();
    }
    if (taken > 0) not_full_.notify_all();
    return taken;
  }

  // Around fork(): the forking thread holds the lock across it, so the child
  // gets consistent contents; the child then starts with fresh synchronisation
  // (threads that waited in the parent do not exist there).
  void lock_for_fork() { mutex_.lock(); }
  void unlock_in_parent() { mutex_.unlock(); }
  void reset_in_child() {
    // The old objects may record waiters that are gone: they are abandoned, not destroyed.
    new (&mutex_) std::mutex();
    new (&not_full_) std::condition_variable();
    new (&not_empty_) std::condition_variable_any();
  }

 private:
  template <typename IsLast>
  std::size_t move_batch(std::vector<T>& out, std::size_t max_items, IsLast& is_last) {
    std::size_t taken = 0;
    while (taken < max_items && !items_.empty()) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
      ++taken;
      if (is_last(out.back())) break;
    }
    return taken;
  }

  void counted() { size_.store(items_.size(), std::memory_order_release); }  // the mutex held

  const std::size_t capacity_;
  std::atomic<std::size_t> size_{0};
  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable_any not_empty_;
  std::deque<T> items_;  // guarded by mutex_
};

}  // namespace sensor::core
