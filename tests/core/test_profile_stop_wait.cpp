#include "core/profile/stop_wait.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

using sensor::core::DeliveryCount;
using sensor::core::profile::StopWait;
using Look = StopWait::Look;

std::shared_ptr<DeliveryCount> counted(int records) {
  auto count = std::make_shared<DeliveryCount>();
  for (int i = 0; i < records; ++i) count->note();
  return count;
}

TEST(ProfileStopWait, ItEndsWhenTheRecordsArrivedOrTheirCountEnded) {
  StopWait delivered(counted(3), 3, 100.0, 109.0);
  EXPECT_EQ(delivered.look(100.0), Look::Over);

  const auto count = counted(1);
  StopWait ended(count, 3, 100.0, 109.0);
  EXPECT_EQ(ended.look(100.0), Look::Wait);
  count->end();  // the link went
  EXPECT_EQ(ended.look(100.1), Look::Over);
}

TEST(ProfileStopWait, ItWaitsWhileRecordsMoveAndGivesUpAfterAQuietSpellOrItsDeadline) {
  const auto count = counted(0);
  StopWait moving(count, 100, 100.0, 109.0);
  EXPECT_EQ(moving.look(102.9), Look::Wait);
  count->note();
  EXPECT_EQ(moving.look(102.95), Look::Wait);  // moved: the quiet spell starts again
  EXPECT_EQ(moving.look(105.5), Look::Wait);
  EXPECT_EQ(moving.look(106.0), Look::GaveUp);  // 3 s without a record
  EXPECT_EQ(moving.give_up_line("AA"),
            "stopDataNotification: 1 of 100 records of AA reached the data callback in time; the rest are dropped");

  const auto busy = counted(0);
  StopWait bounded(busy, 1000, 100.0, 104.0);
  for (double now = 100.0; now < 104.0; now += 0.5) {
    busy->note();
    EXPECT_EQ(bounded.look(now), Look::Wait);
  }
  busy->note();
  EXPECT_EQ(bounded.look(104.0), Look::GaveUp);  // never past the deadline, however it moves
}

TEST(ProfileStopWait, TheDeadlineKeepsAMarginWithinTheCommandBound) {
  EXPECT_DOUBLE_EQ(sensor::core::profile::stop_deadline(50.0, 10.0), 59.0);
}

}  // namespace
