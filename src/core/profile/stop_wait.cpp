/*
 * Bounds a stop's wait for its records to reach the data callback. The caller builds a StopWait
 * from the stream's count, and calls look at each pause of its loop until the wait is over or
 * gives up. Each record seen restarts the quiet spell, but the deadline never moves.
 * stop_drop_line then reports the records the stop dropped.
 */
#include "core/profile/stop_wait.hpp"

#include <utility>

namespace sensor::core::profile {

// With began 100 and a 10-second bound, the wait ends by 109, one second before the bound.
double stop_deadline(double began, double command_seconds) { return began + command_seconds - kAnswerMarginSeconds; }

StopWait::StopWait(std::shared_ptr<DeliveryCount> delivered, std::uint64_t expected, double began, double deadline,
                   double quiet)
    : delivered_(std::move(delivered)),
      expected_(expected),
      bound_(began, quiet, deadline - began),
      seen_(delivered_->seen()) {}

StopWait::Look StopWait::look(double now) {
  if (delivered_->outcome(expected_) != DeliveryCount::Outcome::TimedOut) return Look::Over;
  // Any new record counts as progress and restarts the quiet spell.
  if (const std::uint64_t count = delivered_->seen(); count != seen_) {
    seen_ = count;
    bound_.moved(now);
  }
  return bound_.over(now) ? Look::GaveUp : Look::Wait;
}

std::optional<std::string> stop_drop_line(std::string_view operation, std::string_view mac, std::uint64_t handed_on,
                                          const DeliveryCount::Tally& tally) {
  const std::uint64_t settled = tally.delivered + tally.dropped;
  // With 10 handed on, 7 delivered and 1 dropped, the line ends "2 at the stop".
  if (settled >= handed_on) return std::nullopt;
  return std::string(operation) + ": " + std::to_string(handed_on) + " records of " + std::string(mac) +
         " were handed on: " + std::to_string(tally.delivered) + " reached the data callback, " +
         std::to_string(tally.dropped) + " were dropped while streaming and " + std::to_string(handed_on - settled) +
         " at the stop";
}

}  // namespace sensor::core::profile
