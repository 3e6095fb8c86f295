// The worker's shutdown runs under one limit, counted from the moment its stop
// flag is set. Each step has a cap of its own and is cut short so that every
// later step keeps a floor of the limit: a step that hangs costs only its
// share, and the whole shutdown ends within the limit (give or take the time
// that a step cannot be interrupted).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace sensor::core::worker {

// In the order in which they run.
enum class ShutdownStep {
  DeviceCleanups,
  MainLoopClose,
  LoopJoins,
  PublisherDrain,
  Flush,
  TransportClose,
};

inline constexpr std::size_t kShutdownSteps = static_cast<std::size_t>(ShutdownStep::TransportClose) + 1;
// Each step's floor, as a share of the limit.
inline constexpr double kStepFloorShare = 1.0 / 48;

class ShutdownBudget {
 public:
  using Clock = std::chrono::steady_clock;

  ShutdownBudget(Clock::time_point start, Clock::duration limit) : start_(start), limit_(limit) {}

  // How long `step`, starting at `now`, may take: at most `cap`, and no longer
  // than leaves the floors of the later steps within the limit; never negative.
  Clock::duration allowance(ShutdownStep step, Clock::duration cap, Clock::time_point now) const;
  // The same in seconds.
  double allowance_seconds(ShutdownStep step, double cap_seconds, Clock::time_point now) const;

  Clock::time_point start() const { return start_; }
  Clock::time_point end() const { return start_ + limit_; }

 private:
  Clock::time_point start_;
  Clock::duration limit_;
};

// The error line of a sensor's cleanup that did not end within its allowance of `seconds`.
std::string cleanup_overran_text(std::string_view mac, double seconds);

}  // namespace sensor::core::worker
