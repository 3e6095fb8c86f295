/*
 * Keeps a mutex-guarded list of the replay calls under way: each Watching adds itself when built
 * and removes itself when destroyed. A stop can then wait on the condition variable until no call
 * on its MAC remains, and cut or end ends the record waits of the listed calls.
 */
#include "core/controller/replay_watch.hpp"

#include <algorithm>
#include <utility>

namespace sensor::core::controller {

ReplayWatch::Watching::Watching(ReplayWatch& watch, std::string mac, std::shared_ptr<DeliveryCount> records)
    : watch_(watch), mac_(std::move(mac)), records_(std::move(records)) {
  std::lock_guard lock(watch_.mutex_);
  watch_.calls_.push_back(this);
}

ReplayWatch::Watching::~Watching() {
  {
    std::lock_guard lock(watch_.mutex_);
    std::erase(watch_.calls_, this);
  }
  // Notified once the lock is released; the waiter's predicate rechecks the list, so a wake caused
  // by another MAC's call only sends it back to wait.
  watch_.unwatched_.notify_all();
}

bool ReplayWatch::watches_locked(std::string_view mac) const {
  return std::ranges::any_of(calls_, [&](const Watching* call) { return call->mac_ == mac; });
}

bool ReplayWatch::wait_unwatched(std::string_view mac, std::chrono::nanoseconds bound) const {
  std::unique_lock lock(mutex_);
  return unwatched_.wait_for(lock, bound, [&] { return !watches_locked(mac); });
}

void ReplayWatch::cut(std::string_view mac) {
  std::lock_guard lock(mutex_);
  for (const Watching* call : calls_) {
    if (call->mac_ == mac && call->records_) call->records_->end();
  }
}

void ReplayWatch::end() {
  std::lock_guard lock(mutex_);
  for (const Watching* call : calls_) {
    if (call->records_) call->records_->end();
  }
}

}  // namespace sensor::core::controller
