// The count of items put into a queue and not yet marked done, and the wait
// for it to reach zero (queue.Queue's task_done and join).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace sensor::core {

class TaskCounter {
 public:
  // Before an item is queued, so that no consumer can finish it first.
  void add() {
    std::lock_guard lock(mutex_);
    ++unfinished_;
  }

  // Marks `count` items done; false, changing nothing, when fewer are unfinished.
  bool done(std::size_t count = 1) {
    {
      std::lock_guard lock(mutex_);
      if (count > unfinished_) return false;
      unfinished_ -= count;
      if (unfinished_ > 0) return true;
    }
    all_done_.notify_all();
    return true;
  }

  // Waits up to `timeout` for every item to be done; true when they are.
  bool wait_all_done_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    return all_done_.wait_for(lock, timeout, [this] { return unfinished_ == 0; });
  }

  std::size_t unfinished() const {
    std::lock_guard lock(mutex_);
    return unfinished_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable all_done_;
  std::size_t unfinished_ = 0;  // guarded by mutex_
};

}  // namespace sensor::core
