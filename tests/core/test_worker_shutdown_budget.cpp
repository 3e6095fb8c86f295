// The shutdown's time limit: caps, the floors kept for later steps, and the sum.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "core/worker/shutdown_budget.hpp"

namespace {

using namespace sensor::core::worker;
using namespace std::chrono_literals;
using Clock = ShutdownBudget::Clock;

// The clock's zero time point, so each "now" below is kStart plus an offset.
const Clock::time_point kStart{};
constexpr auto kLimit = 4800ms;  // floors of 100 ms each

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(ShutdownBudget, AStepGetsItsCapWhileThereIsTime) {
  // With the whole 4800 ms left, a cap below the remaining time is granted whole.
  ShutdownBudget budget(kStart, kLimit);
  EXPECT_EQ(budget.allowance(ShutdownStep::DeviceCleanups, 2000ms, kStart), 2000ms);
  EXPECT_EQ(budget.allowance(ShutdownStep::TransportClose, 1000ms, kStart), 1000ms);
}

TEST(ShutdownBudget, ALateStepLeavesTheFloorsOfTheStepsAfterIt) {
  ShutdownBudget budget(kStart, kLimit);
  // Five steps follow the cleanups: 500 ms stay for them.
  EXPECT_EQ(budget.allowance(ShutdownStep::DeviceCleanups, 5000ms, kStart), 4300ms);
  // LoopJoins keeps 300 ms, three floors, for the steps after it: at 4500 ms that leaves 0, and at
  // 4400 ms it leaves 100.
  EXPECT_EQ(budget.allowance(ShutdownStep::LoopJoins, 2000ms, kStart + 4500ms), 0ms);
  EXPECT_EQ(budget.allowance(ShutdownStep::LoopJoins, 2000ms, kStart + 4400ms), 100ms);
  // TransportClose gets the last 100 ms at 4700 ms, so no floor is kept after it. Past the end it
  // gets nothing.
  EXPECT_EQ(budget.allowance(ShutdownStep::TransportClose, 1000ms, kStart + 4700ms), 100ms);
  EXPECT_EQ(budget.allowance(ShutdownStep::TransportClose, 1000ms, kStart + 6000ms), 0ms);
}

TEST(ShutdownBudget, StepsThatEachTakeAllTheyMayEndWithinTheLimit) {
  // Each step asks for 5000 ms, more than it can get, and the clock moves on by exactly what it
  // was granted. The sum of the grants still ends by budget.end().
  ShutdownBudget budget(kStart, kLimit);
  Clock::time_point now = kStart;
  for (int step = 0; step < static_cast<int>(kShutdownSteps); ++step) {
    now += budget.allowance(static_cast<ShutdownStep>(step), 5000ms, now);
  }
  EXPECT_LE(now, budget.end());
}

TEST(ShutdownBudget, CapsInSeconds) {
  ShutdownBudget budget(kStart, kLimit);
  // A cap given in seconds is granted as it is while it fits, while a negative or NaN cap gives 0.
  // A huge cap is cut to the limit less one 100 ms floor, 4.7 s, so one step follows Flush.
  EXPECT_DOUBLE_EQ(budget.allowance_seconds(ShutdownStep::Flush, 0.25, kStart), 0.25);
  EXPECT_DOUBLE_EQ(budget.allowance_seconds(ShutdownStep::Flush, -1.0, kStart), 0.0);
  EXPECT_DOUBLE_EQ(budget.allowance_seconds(ShutdownStep::Flush, std::nan(""), kStart), 0.0);
  EXPECT_DOUBLE_EQ(budget.allowance_seconds(ShutdownStep::Flush, 1e300, kStart), seconds(kLimit - 100ms));
}

TEST(ShutdownBudget, AnOverranCleanupNamesItsSensorAndAllowance) {
  // The message names the sensor and the allowance in seconds as given.
  EXPECT_EQ(cleanup_overran_text("AA:BB", 4.2), "Unexpected error: the cleanup of AA:BB did not end in 4.2 s");
}

}  // namespace
