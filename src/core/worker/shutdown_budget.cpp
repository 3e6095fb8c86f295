/*
 * Splits the shutdown limit among its steps: a step gets its cap, cut to what is left before the
 * end once each later step's floor is set aside, and never below zero.
 */
#include "core/worker/shutdown_budget.hpp"

#include <algorithm>

#include "core/seconds_text.hpp"

namespace sensor::core::worker {

ShutdownBudget::Clock::duration ShutdownBudget::allowance(ShutdownStep step, Clock::duration cap,
                                                          Clock::time_point now) const {
  // Steps still to run after this one: 5 for DeviceCleanups, 0 for TransportClose.
  const std::size_t later = kShutdownSteps - 1 - static_cast<std::size_t>(step);
  const auto floor = std::chrono::duration_cast<Clock::duration>(limit_ * kStepFloorShare);
  // With a 48 s limit each floor is 1 s, so DeviceCleanups starting at once may use up to 43 s.
  const Clock::duration left = end() - now - floor * static_cast<Clock::rep>(later);
  return std::clamp(std::min(cap, left), Clock::duration::zero(), std::max(cap, Clock::duration::zero()));
}

double ShutdownBudget::allowance_seconds(ShutdownStep step, double cap_seconds, Clock::time_point now) const {
  // A cap that is NaN or below zero allows nothing; one beyond the clock's range is the limit's.
  if (!(cap_seconds > 0.0)) return 0.0;
  const double limited = std::min(cap_seconds, std::chrono::duration<double>(limit_).count());
  const auto cap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limited));
  return std::chrono::duration<double>(allowance(step, cap, now)).count();
}

std::string cleanup_overran_text(std::string_view mac, double seconds) {
  return "Unexpected error: the cleanup of " + std::string(mac) + " did not end in " + seconds_text(seconds) + " s";
}

}  // namespace sensor::core::worker
