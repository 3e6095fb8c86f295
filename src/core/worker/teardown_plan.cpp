/*
 * Keeps the three teardown orders as fixed arrays in static storage and hands each out as a span
 * over it, so callers read the steps in order without copying.
 */
#include "teardown_plan.hpp"

#include <array>

namespace sensor::core::worker {

namespace {

using S = TeardownStep;

constexpr std::array kUser{S::MarkUserDisconnect, S::CancelBattery,  S::StopStream,   S::CancelDataTask,
                           S::CloseLink,          S::DrainRaw,       S::CloseContext, S::ForgetSensor,
                           S::ReleaseDongle,      S::ForgetReconnect};
// Neither stops the stream nor closes the link, and keeps the reconnect record.
constexpr std::array kLoss{S::CancelBattery, S::CancelDataTask, S::DrainRaw,
                           S::CloseContext,  S::ForgetSensor,   S::ReleaseDongle};
// Here the link closes after the sensor has left the maps and its context is closed.
constexpr std::array kRollback{S::CancelBattery, S::CancelDataTask, S::DrainRaw,     S::CloseContext,
                               S::ForgetSensor,  S::CloseLink,      S::ReleaseDongle};

}  // namespace

std::span<const TeardownStep> teardown_steps(Teardown kind) {
  switch (kind) {
    case Teardown::UserDisconnect: return kUser;
    case Teardown::LinkLoss: return kLoss;
    case Teardown::ConnectRollback: return kRollback;
  }
  return {};
}

bool needs_link(TeardownStep step) { return step == TeardownStep::StopStream || step == TeardownStep::CloseLink; }

}  // namespace sensor::core::worker
