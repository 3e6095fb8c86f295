// The state of a lock whose waiters may wait on different event loops: a held
// flag and a FIFO of waiters, under a mutex of its own. A release hands the
// lock straight to the first waiter, so it stays held and no one can take it in
// between; the caller then tells that waiter, and when the waiter turns out to
// be gone (its loop closed, its wait cancelled) releases again, on to the next.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace sensor::core::worker {

template <typename Waiter>
class HandoverLock {
 public:
  struct Release {
    bool was_held;
    std::optional<Waiter> next;  // who holds the lock now; none: it is free
  };

  // True when the lock was free and is now held; else `waiter` is queued.
  bool acquire_or_queue(const Waiter& waiter) {
    std::lock_guard lock(mutex_);
    if (!held_) {
      held_ = true;
      return true;
    }
    waiters_.push_back(waiter);
    return false;
  }

  Release release() {
    std::lock_guard lock(mutex_);
    if (!held_) return {false, std::nullopt};
    if (waiters_.empty()) {
      held_ = false;
      return {true, std::nullopt};
    }
    Release released{true, std::move(waiters_.front())};
    waiters_.pop_front();
    return released;
  }

  // A queued waiter gives up; false when it is no longer queued (the lock was handed to it).
  bool withdraw(const Waiter& waiter) {
    std::lock_guard lock(mutex_);
    const auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
    if (it == waiters_.end()) return false;
    waiters_.erase(it);
    return true;
  }

  bool held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }

  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  mutable std::mutex mutex_;
  bool held_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace sensor::core::worker
