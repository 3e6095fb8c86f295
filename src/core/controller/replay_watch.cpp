#include "core/controller/replay_watch.hpp"

#include <algorithm>

namespace sensor::core::controller {

ReplayWatch::Watching::Watching(ReplayWatch& watch, std::string mac)
    : watch_(watch), count_(std::make_shared<Count>()) {
  count_->mac = std::move(mac);
  std::lock_guard lock(watch_.mutex_);
  count_->replay = ++watch_.last_replay_;
  watch_.counts_.push_back(count_);
  watch_.watched_.store(watch_.counts_.size());
}

ReplayWatch::Watching::~Watching() {
  {
    std::lock_guard lock(watch_.mutex_);
    std::erase(watch_.counts_, count_);
    watch_.watched_.store(watch_.counts_.size());
  }
  watch_.unwatched_.notify_all();
}

ReplayWatch::Outcome ReplayWatch::Watching::wait(std::uint64_t expected, std::chrono::nanoseconds bound) const {
  return count_->records.wait(expected, bound);
}

std::uint64_t ReplayWatch::Watching::seen() const { return count_->records.seen(); }

bool ReplayWatch::watches(std::string_view mac) const {
  std::lock_guard lock(mutex_);
  return watches_locked(mac);
}

bool ReplayWatch::watches_locked(std::string_view mac) const {
  return std::ranges::any_of(counts_, [&](const auto& count) { return count->mac == mac; });
}

bool ReplayWatch::watches(std::string_view mac, std::uint64_t replay) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(counts_, [&](const auto& count) { return count->mac == mac && count->replay == replay; });
}

bool ReplayWatch::wait_unwatched(std::string_view mac, std::chrono::nanoseconds bound) const {
  std::unique_lock lock(mutex_);
  return unwatched_.wait_for(lock, bound, [&] { return !watches_locked(mac); });
}

void ReplayWatch::note(std::string_view mac, std::uint64_t replay) {
  std::lock_guard lock(mutex_);
  for (const auto& count : counts_) {
    if (count->mac == mac && count->replay == replay) count->records.note();
  }
}

void ReplayWatch::cut(std::string_view mac) {
  std::lock_guard lock(mutex_);
  for (const auto& count : counts_) {
    if (count->mac == mac) count->records.end();
  }
}

void ReplayWatch::end() {
  std::lock_guard lock(mutex_);
  for (const auto& count : counts_) count->records.end();
}

}  // namespace sensor::core::controller
