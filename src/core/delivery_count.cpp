/*
 * Counts deliveries across threads under one mutex. admit and drop tally delivered and dropped
 * items until close freezes the tally and returns it; drop still advances seen_ after that. wait
 * blocks until seen_ reaches the expected count, end is called, or the bound passes.
 */
#include "core/delivery_count.hpp"

namespace sensor::core {

void DeliveryCount::note_locked(std::unique_lock<std::mutex>& lock) {
  // Only the increment that lands exactly on wanted_ notifies, after unlocking. A wait whose
  // target is already met returns through its predicate without a notify.
  if (++seen_ != wanted_) return;
  lock.unlock();
  changed_.notify_all();
}

void DeliveryCount::note() {
  std::unique_lock lock(mutex_);
  note_locked(lock);
}

bool DeliveryCount::admit() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  ++tally_.delivered;
  return true;
}

void DeliveryCount::drop() {
  std::unique_lock lock(mutex_);
  if (!closed_) ++tally_.dropped;
  note_locked(lock);
}

DeliveryCount::Tally DeliveryCount::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  return tally_;
}

void DeliveryCount::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

std::uint64_t DeliveryCount::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

DeliveryCount::Outcome DeliveryCount::outcome_locked(std::uint64_t expected) const {
  if (seen_ >= expected) return Outcome::Delivered;
  return ended_ ? Outcome::Ended : Outcome::TimedOut;
}

DeliveryCount::Outcome DeliveryCount::outcome(std::uint64_t expected) const {
  std::lock_guard lock(mutex_);
  return outcome_locked(expected);
}

DeliveryCount::Outcome DeliveryCount::wait(std::uint64_t expected, std::chrono::nanoseconds bound) {
  std::unique_lock lock(mutex_);
  wanted_ = expected;
  changed_.wait_for(lock, bound, [&] { return seen_ >= expected || ended_; });
  return outcome_locked(expected);
}

}  // namespace sensor::core
