// One bound over several waits taken in turn (joins of threads, a
// drain): each wait takes at most its own limit and what is left of the
// whole, never less than nothing, so that the waits together never outlast it.
#pragma once

#include <chrono>

namespace sensor::core::worker {

class SharedBound {
 public:
  using Clock = std::chrono::steady_clock;
  using Seconds = std::chrono::duration<double>;

  SharedBound(Seconds whole, Clock::time_point now)
      : deadline_(now + std::chrono::duration_cast<Clock::duration>(whole)) {}

  // What is left of the whole at `now`, at least zero.
  Seconds left(Clock::time_point now) const;
  // The next wait at `now`: at most `each` and what is left.
  Seconds next(Seconds each, Clock::time_point now) const;
  bool passed(Clock::time_point now) const { return now >= deadline_; }

 private:
  Clock::time_point deadline_;
};

}  // namespace sensor::core::worker
