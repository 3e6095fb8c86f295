// Where a blocking caller waits for its command's outcome. Whoever delivers
// first decides it (the result, or the empty outcome of a deadline, a failed
// put, a stop); a later delivery is dropped. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace sensor::core::proxy {

template <typename Outcome>
class OutcomeSlot {
 public:
  // True when this delivery decided the outcome.
  bool deliver(Outcome outcome) {
    std::optional<Outcome> dropped;  // let go of outside the lock
    {
      std::lock_guard lock(mutex_);
      if (delivered_) {
        dropped.emplace(std::move(outcome));
        return false;
      }
      delivered_ = true;
      outcome_.emplace(std::move(outcome));
    }
    delivered_cv_.notify_all();
    return true;
  }

  // True once an outcome was delivered, waiting up to `limit` for it.
  bool wait_for(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mutex_);
    return delivered_cv_.wait_for(lock, limit, [this] { return delivered_; });
  }

  // The delivered outcome, once; none before a delivery or after the first take.
  std::optional<Outcome> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(outcome_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::condition_variable delivered_cv_;
  bool delivered_ = false;          // guarded by mutex_
  std::optional<Outcome> outcome_;  // guarded by mutex_
};

}  // namespace sensor::core::proxy
