// Counts items dropped by a bounded queue and says when to report them: the
// first drop at once, later ones summed and reported at most once per interval,
// so that a flood of drops gives a few lines rather than one per item. The
// owner also asks take_due() from time to time, so that the rest of a burst is
// reported without waiting for a further drop.
// Not thread-safe: the owner serialises the calls.
#pragma once

#include <chrono>
#include <cstdint>

namespace sensor::core {

class DropReport {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DropReport(Clock::duration interval) : interval_(interval) {}

  // Notes one drop at `now`; returns the count to report now (0: not yet).
  std::uint64_t note_drop(Clock::time_point now) {
    ++pending_;
    return take_due(now);
  }

  // The drops not reported yet, when one interval has passed since the last report (0: not yet).
  std::uint64_t take_due(Clock::time_point now) {
    if (pending_ == 0 || (reported_ && now - last_report_ < interval_)) return 0;
    reported_ = true;
    last_report_ = now;
    return take_pending();
  }

  // The drops not reported yet, which count as reported from here on.
  std::uint64_t take_pending() {
    const std::uint64_t count = pending_;
    pending_ = 0;
    return count;
  }

 private:
  Clock::duration interval_;
  // A flag beside the time, not an optional: g++ -O1 with ASan takes an optional's value for unset.
  bool reported_ = false;
  Clock::time_point last_report_{};
  std::uint64_t pending_ = 0;
};

}  // namespace sensor::core
