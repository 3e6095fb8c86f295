#include "core/profile/stop_wait.hpp"

#include <utility>

namespace sensor::core::profile {

double stop_deadline(double began, double command_seconds) { return began + command_seconds - kAnswerMarginSeconds; }

StopWait::StopWait(std::shared_ptr<DeliveryCount> delivered, std::uint64_t expected, double began, double deadline)
    : delivered_(std::move(delivered)),
      expected_(expected),
      bound_(began, kDeliveryQuietSeconds, deadline - began),
      seen_(delivered_->seen()) {}

StopWait::Look StopWait::look(double now) {
  if (delivered_->outcome(expected_) != DeliveryCount::Outcome::TimedOut) return Look::Over;
  if (const std::uint64_t count = delivered_->seen(); count != seen_) {
    seen_ = count;
    bound_.moved(now);
  }
  return bound_.over(now) ? Look::GaveUp : Look::Wait;
}

std::string StopWait::give_up_line(std::string_view mac) const {
  return "stopDataNotification: " + std::to_string(delivered_->seen()) + " of " + std::to_string(expected_) +
         " records of " + std::string(mac) + " reached the data callback in time; the rest are dropped";
}

}  // namespace sensor::core::profile
