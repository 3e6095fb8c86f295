#include "tick_source.hpp"

namespace sensor::core::stream_watchdog {

bool TickSource::wait(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval_);
  while (!stop.stop_requested()) {
    if (stepped_) {
      if (started_ < granted_) {
        ++started_;
        return true;
      }
      changed_.wait(lock, stop, [&] { return started_ < granted_; });
      continue;
    }
    // A switch to stepped mode wakes the wait, and the elapsed time no longer counts.
    if (!changed_.wait_until(lock, stop, deadline, [&] { return stepped_; })) {
      if (stop.stop_requested()) return false;
      ++started_;
      return true;
    }
  }
  return false;
}

void TickSource::tick_done() {
  {
    std::lock_guard lock(mutex_);
    finished_ = started_;
  }
  changed_.notify_all();
}

bool TickSource::step(std::chrono::duration<double> timeout) {
  std::unique_lock lock(mutex_);
  if (!stepped_) {
    stepped_ = true;
    finished_ = started_;  // a tick that time released is not this step's
    granted_ = started_;
  }
  const std::uint64_t target = ++granted_;
  changed_.notify_all();
  return changed_.wait_for(lock, timeout, [&] { return finished_ >= target; });
}

}  // namespace sensor::core::stream_watchdog
