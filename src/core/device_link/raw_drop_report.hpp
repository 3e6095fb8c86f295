// Notifications the decoder never saw because its raw queue was full: counted,
// and reported at most once per interval with the number lost since the last
// report. Safe from any thread.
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
    return report_.note_drop(now);
  }

  std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> total_{0};
  std::mutex mutex_;
  DropReport report_{kInterval};
};

}  // namespace sensor::core::device_link
