// A waiter's wake-up that any thread can fire: the waiter arms it before it
// sleeps, and the first fire() after that runs it once. Firing while nothing is
// armed does nothing, so producers fire on every event that the waiter may be
// sleeping through.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace sensor::core {

class OneShotWake {
 public:
  using Wake = std::function<void()>;

  void arm(Wake wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
  }

  // The armed wake-up is dropped unrun (outside the lock: it may own resources).
  void disarm() { take(); }

  // Runs the armed wake-up, outside the lock, at most once.
  void fire() {
    if (Wake wake = take()) wake();
  }

 private:
  Wake take() {
    std::lock_guard lock(mutex_);
    return std::exchange(wake_, nullptr);
  }

  std::mutex mutex_;
  Wake wake_;
};

}  // namespace sensor::core
