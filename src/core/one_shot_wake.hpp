// A waiter's wake-up that any thread can fire: the waiter arms it before it
// sleeps, and the first fire() after that runs it once. Firing while nothing is
// armed does nothing, so producers fire on every event that the waiter may be
// sleeping through. A stand-in may do the waiter's work on the firing thread
// instead, which saves waking the waiter's thread.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace sensor::core {

class OneShotWake {
 public:
  using Wake = std::function<void()>;
  // True when it did what the woken waiter would have done: nothing is woken then.
  using StandIn = std::function<bool()>;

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

  // Set by the waiter for as long as its work may be done by a firing thread; empty: none.
  void set_stand_in(StandIn stand_in) {
    std::lock_guard lock(mutex_);
    stand_in_ = std::move(stand_in);
  }

  // Lets the stand-in do the work, if there is one, and fires unless it did.
  void stand_in_or_fire() {
    StandIn stand_in;
    {
      std::lock_guard lock(mutex_);
      stand_in = stand_in_;
    }
    if (stand_in && stand_in()) return;
    fire();
  }

 private:
  Wake take() {
    std::lock_guard lock(mutex_);
    return std::exchange(wake_, nullptr);
  }

  std::mutex mutex_;
  Wake wake_;
  StandIn stand_in_;
};

}  // namespace sensor::core
