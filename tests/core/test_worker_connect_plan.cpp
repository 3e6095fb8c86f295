// A sensor's connect as the worker decides it: the refusals before any
// attempt, and what each outcome of the device object's connect leaves behind.
#include <gtest/gtest.h>

#include <string_view>

#include "core/worker/connect_plan.hpp"

namespace {

using namespace sensor::core::worker;

TEST(WorkerConnectPlan, ChecksRefuseInTheirOrderWithTheirAnswers) {
  struct Case {
    ConnectCheck check;
    std::string_view refusal;
  } expected[] = {
      {ConnectCheck::LoopsReady, "Event loops not initialized"},
      {ConnectCheck::SensorService, "Invalid device service uuid"},
      {ConnectCheck::DeviceScanned, "Device not found in scanned devices"},
      {ConnectCheck::DongleFree, "No free BLE dongle"},
  };
  ASSERT_EQ(kConnectChecks.size(), std::size(expected));
  for (std::size_t i = 0; i < kConnectChecks.size(); ++i) {
    EXPECT_EQ(kConnectChecks[i], expected[i].check) << i;
    EXPECT_EQ(connect_refusal(kConnectChecks[i]), expected[i].refusal) << i;
  }
}

// No failed attempt keeps a link or a dongle, and only a cut-off goes on without an answer.
TEST(WorkerConnectPlan, EachLinkOutcomeLeavesNothingBehind) {
  struct Case {
    LinkOutcome outcome;
    bool close_link, close_quietly, release_dongle, answer_failure;
    std::string_view result;
    bool pass_on;
  } cases[] = {
      {LinkOutcome::Up, false, false, false, false, "", false},
      {LinkOutcome::Failed, false, false, true, true, "", false},
      {LinkOutcome::NotConnected, true, false, true, true, "Connection failed", false},
      {LinkOutcome::CutOff, true, true, true, false, "", true},
  };
  for (const Case& c : cases) {
    const AfterLink next = after_link(c.outcome);
    const int outcome = static_cast<int>(c.outcome);
    EXPECT_EQ(next.close_link, c.close_link) << outcome;
    EXPECT_EQ(next.close_quietly, c.close_quietly) << outcome;
    EXPECT_EQ(next.release_dongle, c.release_dongle) << outcome;
    EXPECT_EQ(next.answer_failure, c.answer_failure) << outcome;
    EXPECT_EQ(next.result, c.result) << outcome;
    EXPECT_EQ(next.pass_on, c.pass_on) << outcome;
  }
}

}  // namespace
