/*
 * Turns one fixed deadline into per-wait limits; a deadline already passed gives zero, never a
 * negative wait.
 */
#include "core/worker/shared_bound.hpp"

#include <algorithm>

namespace sensor::core::worker {

SharedBound::Seconds SharedBound::left(Clock::time_point now) const {
  return std::max(Seconds::zero(), std::chrono::duration_cast<Seconds>(deadline_ - now));
}

SharedBound::Seconds SharedBound::next(Seconds each, Clock::time_point now) const {
  return std::max(Seconds::zero(), std::min(each, left(now)));
}

}  // namespace sensor::core::worker
