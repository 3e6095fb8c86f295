// A correlated command's wait: its bound, its deadline, the lines that say how
// it ended without a result, and the slot where a blocking caller takes it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "core/proxy/command_wait.hpp"
#include "core/proxy/outcome_slot.hpp"

namespace {

using namespace sensor::core::proxy;

TEST(ProxyCommandWait, TheTimeOutBecomesABoundedWait) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<std::optional<double>, double> cases[] = {
      {std::nullopt, 10.0},
      {2.5, 2.5},
      {0.0, 0.0},
      {-1.0, 0.0},
      {nan, 0.0},
      {-inf, 0.0},
      {inf, kLongestWaitSeconds},
      {1e12, kLongestWaitSeconds},
  };
  for (const auto& [given, wait] : cases) {
    EXPECT_EQ(command_wait_seconds(given), wait) << (given ? std::to_string(*given) : "none");
  }
}

TEST(ProxyCommandWait, TheDeadlineCountsFromNow) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(deadline_after(now, 1.5), now + std::chrono::milliseconds(1500));
  EXPECT_EQ(deadline_after(now, 0.0), now);
  EXPECT_GT(deadline_after(now, kLongestWaitSeconds), now);  // no overflow at the bound
}

TEST(ProxyCommandWait, EachUnansweredEndNamesItsFormAndType) {
  const std::tuple<WaitForm, Unanswered, const char*> cases[] = {
      {WaitForm::Sync, Unanswered::TooMany, "send_command_sync too many commands waiting: connect"},
      {WaitForm::Async, Unanswered::QueueFull, "send_command_async queue full: connect"},
      {WaitForm::Sync, Unanswered::PutFailed, "send_command_sync put failed: connect"},
      {WaitForm::Async, Unanswered::TimedOut, "send_command_async timeout: connect"},
  };
  for (const auto& [form, how, text] : cases) EXPECT_EQ(unanswered_text(form, how, "connect"), text);
  EXPECT_EQ(unanswered_text(WaitForm::Sync, Unanswered::TimedOut, ""), "send_command_sync timeout: ");
}

TEST(ProxyOutcomeSlot, TheFirstDeliveryDecidesAndIsTakenOnce) {
  OutcomeSlot<std::shared_ptr<int>> slot;
  EXPECT_FALSE(slot.wait_for(std::chrono::nanoseconds(0)));
  EXPECT_EQ(slot.take(), std::nullopt);
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  EXPECT_TRUE(slot.deliver(first));
  EXPECT_FALSE(slot.deliver(second));
  EXPECT_EQ(second.use_count(), 1);  // the late one is let go of
  EXPECT_TRUE(slot.wait_for(std::chrono::nanoseconds(0)));
  const auto taken = slot.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, first);
  EXPECT_EQ(slot.take(), std::nullopt);
  EXPECT_TRUE(slot.wait_for(std::chrono::nanoseconds(0)));  // still delivered
}

TEST(ProxyOutcomeSlot, AWaiterWakesOnDeliveryFromAnotherThread) {
  OutcomeSlot<std::shared_ptr<int>> slot;
  std::thread deliverer([&] { slot.deliver(nullptr); });
  EXPECT_TRUE(slot.wait_for(std::chrono::seconds(30)));
  deliverer.join();
  const auto taken = slot.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, nullptr);  // "no result" is an outcome too
}

}  // namespace
