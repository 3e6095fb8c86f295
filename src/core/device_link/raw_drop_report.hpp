// Notifications the decoder never saw because its raw queue was full: counted,
// and reported at most once per interval with the number lost since the last
// report. The owner also asks for the drops not reported yet as notifications
// flow again and once the link ends, so that none stays counted but unsaid.
// Safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "core/drop_report.hpp"

namespace sensor::core::device_link {

class RawDropReport {
 public:
  using Clock = DropReport::Clock;
  static constexpr std::chrono::seconds kInterval{5};

  // Counts one drop at `now`; the number to report now (0: not yet).
  std::uint64_t note_drop(Clock::time_point now) {
    total_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    return reported(report_.note_drop(now));
  }

  // Whether some drops were not reported yet; without a lock, for the notification path.
  bool unreported() const {
    return reported_.load(std::memory_order_relaxed) != total_.load(std::memory_order_relaxed);
  }

  // The drops not reported yet, once an interval has passed since the last report (0: not yet).
  std::uint64_t take_due(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    return reported(report_.take_due(now));
  }

  // Every drop not reported yet, whatever the interval.
  std::uint64_t take_pending() {
    std::lock_guard lock(mutex_);
    return reported(report_.take_pending());
  }

  std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  std::uint64_t reported(std::uint64_t count) {
    reported_.fetch_add(count, std::memory_order_relaxed);
    return count;
  }

  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> reported_{0};  // changed under mutex_
  std::mutex mutex_;
  DropReport report_{kInterval};
};

}  // namespace sensor::core::device_link
