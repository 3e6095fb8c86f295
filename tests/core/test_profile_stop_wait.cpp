/*
 * Checks StopWait, which after a stop watches a delivery count against the number of records
 * handed on, between a start time and a deadline in seconds, and says whether to wait, end or give
 * up. Also checks the drop summary line and the deadline helper.
 */
#include "core/profile/stop_wait.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace {

using sensor::core::DeliveryCount;
using sensor::core::profile::StopWait;
using Look = StopWait::Look;

// Builds a count with that many records already noted.
std::shared_ptr<DeliveryCount> counted(int records) {
  auto count = std::make_shared<DeliveryCount>();
  for (int i = 0; i < records; ++i) count->note();
  return count;
}

TEST(ProfileStopWait, ItEndsWhenTheRecordsArrivedOrTheirCountEnded) {
  // The arguments are the count, the records expected, the start and the deadline; three of three
  // have already arrived, so it is over at once.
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
  // With no quiet spell given, 3 s without a new record gives up. The note seen at 102.95 restarts
  // the spell, so 105.5 still waits and 106.0 is past 105.95.
  StopWait moving(count, 100, 100.0, 109.0);
  EXPECT_EQ(moving.look(102.9), Look::Wait);
  count->note();
  EXPECT_EQ(moving.look(102.95), Look::Wait);  // moved: the quiet spell starts again
  EXPECT_EQ(moving.look(105.5), Look::Wait);
  EXPECT_EQ(moving.look(106.0), Look::GaveUp);  // 3 s without a record

  const auto busy = counted(0);
  StopWait bounded(busy, 1000, 100.0, 104.0);
  // A record every half second keeps the quiet spell from ending, so only the 104.0 deadline stops
  // it.
  for (double now = 100.0; now < 104.0; now += 0.5) {
    busy->note();
    EXPECT_EQ(bounded.look(now), Look::Wait);
  }
  busy->note();
  EXPECT_EQ(bounded.look(104.0), Look::GaveUp);  // never past the deadline, however it moves

  const auto slow = counted(0);  // a replay call's: its quiet spell is the drain's
  // A fifth argument sets the quiet spell to 30 s, so with no record it gives up at 130.0.
  StopWait replayed(slow, 10, 100.0, 700.0, 30.0);
  EXPECT_EQ(replayed.look(129.9), Look::Wait);
  EXPECT_EQ(replayed.look(130.0), Look::GaveUp);
}

TEST(ProfileStopWait, TheLineSaysWhereEveryRecordWentWhenTheStopDroppedAny) {
  struct Case {
    const char* name;
    std::uint64_t handed_on;
    DeliveryCount::Tally tally;
    std::optional<std::string> line;
  };
  // A line appears only when records were lost at the stop: 19040 - 2297 - 13168 leaves 3575,
  // while a tally that covers every record handed on gives no line.
  const Case cases[] = {
      {"all delivered", 5, {5, 0}, std::nullopt},
      {"dropped while streaming only", 5, {3, 2}, std::nullopt},
      {"a worker that counts fewer than arrived", 3, {4, 0}, std::nullopt},
      {"a backlog left at the stop",
       19040,
       {2297, 13168},
       "stopDataNotification: 19040 records of AA were handed on: 2297 reached the data callback, 13168 were "
       "dropped while streaming and 3575 at the stop"},
      {"none reached the callback",
       4,
       {0, 0},
       "stopDataNotification: 4 records of AA were handed on: 0 reached the data callback, 0 were dropped while "
       "streaming and 4 at the stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sensor::core::profile::stop_drop_line("stopDataNotification", "AA", c.handed_on, c.tally), c.line);
  }
}

TEST(ProfileStopWait, TheDeadlineKeepsAMarginWithinTheCommandBound) {
  // Here the deadline is the start plus the bound, less 1 s: 50 + 10 - 1 = 59.
  EXPECT_DOUBLE_EQ(sensor::core::profile::stop_deadline(50.0, 10.0), 59.0);
}

}  // namespace
