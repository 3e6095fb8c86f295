#include "core/controller/replay_watch.hpp"

#include <algorithm>

namespace sensor::core::controller {

ReplayWatch::Watching::Watching(ReplayWatch& watch, std::string mac)
    : watch_(watch), count_(std::make_shared<Count>(Count{std::move(mac)})) {
  std::lock_guard lock(watch_.mutex_);
  watch_.counts_.push_back(count_);
  watch_.watched_.store(watch_.counts_.size());
}

ReplayWatch::Watching::~Watching() {
  std::lock_guard lock(watch_.mutex_);
  std::erase(watch_.counts_, count_);
  watch_.watched_.store(watch_.counts_.size());
}

ReplayWatch::Outcome ReplayWatch::Watching::wait(std::uint64_t expected, std::chrono::nanoseconds bound) const {
  std::unique_lock lock(watch_.mutex_);
  count_->wanted = expected;
  const bool done = watch_.changed_.wait_for(lock, bound, [&] { return count_->seen >= expected || count_->ended; });
  if (count_->seen >= expected) return Outcome::Delivered;
  return done ? Outcome::Ended : Outcome::TimedOut;
}

std::uint64_t ReplayWatch::Watching::seen() const {
  std::lock_guard lock(watch_.mutex_);
  return count_->seen;
}

bool ReplayWatch::watches(std::string_view mac) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(counts_, [&](const auto& count) { return count->mac == mac; });
}

void ReplayWatch::note(std::string_view mac) {
  bool reached = false;
  {
    std::lock_guard lock(mutex_);
    for (const auto& count : counts_) {
      if (count->mac != mac) continue;
      if (++count->seen == count->wanted) reached = true;
    }
  }
  if (reached) changed_.notify_all();
}

void ReplayWatch::end() {
  {
    std::lock_guard lock(mutex_);
    for (const auto& count : counts_) count->ended = true;
  }
  changed_.notify_all();
}

}  // namespace sensor::core::controller
