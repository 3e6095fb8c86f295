/*
 * The hold and the stream's switches rest on compare-and-swap of atomic flags, and a mutex guards
 * only the waiter map and its id counter. A release clears the hold and then runs every registered
 * wake-up once, so a waiter that still wants the hold registers again.
 */
#include "core/data_context/stream_lifecycle.hpp"

#include <utility>

namespace sensor::core::data_context {

bool StreamHold::try_take() {
  bool free = false;
  return held_.compare_exchange_strong(free, true);
}

void StreamHold::release() {
  std::map<std::uint64_t, Wake> woken;
  {
    // Under the lock, so that a waiter registering now either is taken here or sees the hold free.
    std::lock_guard lock(mutex_);
    held_.store(false);
    // Swapping empties the map under the lock, so each wake-up runs once and a later release finds
    // only waiters that registered again.
    woken.swap(waiters_);
  }
  for (auto& [id, wake] : woken) wake();
}

std::optional<std::uint64_t> StreamHold::add_waiter(Wake wake) {
  std::lock_guard lock(mutex_);
  if (waiters_.size() >= kMaxWaiters) return std::nullopt;
  const std::uint64_t id = next_id_++;
  waiters_.emplace(id, std::move(wake));
  return id;
}

void StreamHold::remove_waiter(std::uint64_t id) {
  // Declared before the lock, so the wake-up is destroyed after the lock is released.
  Wake dropped;
  std::lock_guard lock(mutex_);
  const auto it = waiters_.find(id);
  if (it == waiters_.end()) return;
  dropped = std::move(it->second);
  waiters_.erase(it);
}

std::size_t StreamHold::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void StreamLifecycle::note_user_switch(bool start) {
  // Bumps only when the call would change the stream, e.g. a start while the stream is off.
  if (on_.load() != start) epoch_.fetch_add(1);
}

bool StreamLifecycle::begin_restart() {
  bool idle = false;
  return restarting_.compare_exchange_strong(idle, true);
}

bool StreamLifecycle::switch_to(bool value) {
  bool expected = !value;
  return on_.compare_exchange_strong(expected, value);
}

}  // namespace sensor::core::data_context
