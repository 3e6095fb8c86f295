// The sensors' reconnect records: a request counts against the current record
// and is pending at once, an attempt outlived by its record touches only its
// own, and a user's disconnect marks or forgets the record.
#include <gtest/gtest.h>

#include <optional>

#include "core/worker/reconnect_records.hpp"

namespace {

using namespace sensor::core::worker;

constexpr char kMac[] = "AA:BB";

TEST(ReconnectRecords, RequestsCountAgainstTheRecordUntilTheMostAttempts) {
  ReconnectRecords records;
  EXPECT_EQ(records.request(kMac, 2).plan.verdict, RequestVerdict::Ignored);  // no record yet
  const auto generation = records.open(kMac);
  const ReconnectRecords::Request first = records.request(kMac, 2);
  EXPECT_EQ(first.plan.verdict, RequestVerdict::Taken);
  EXPECT_EQ(first.plan.attempt, 1);
  EXPECT_EQ(first.generation, generation);
  EXPECT_EQ(records.request(kMac, 2).plan.verdict, RequestVerdict::Pending);
  records.set_pending(kMac, generation, false);  // the attempt ends
  EXPECT_EQ(records.request(kMac, 2).plan.attempt, 2);
  records.set_pending(kMac, generation, false);
  EXPECT_EQ(records.request(kMac, 2).plan.verdict, RequestVerdict::Exhausted);
  EXPECT_EQ(records.find(kMac)->record.attempts, 2);
  EXPECT_TRUE(records.connected(kMac));  // a link up starts the count again
  EXPECT_EQ(records.request(kMac, 2).plan.attempt, 1);
  EXPECT_FALSE(records.connected("CC:DD"));
}

// Requests come from several threads, and an attempt may end before the thread that scheduled it goes on: a
// taken request is pending from the moment it is counted, so a second one is not taken beside it, and the
// attempt's end is never followed by a stale mark that would refuse every later request.
TEST(ReconnectRecords, ATakenRequestIsPendingUntilItsAttemptEnds) {
  ReconnectRecords records;
  const auto generation = records.open(kMac);
  EXPECT_EQ(records.request(kMac, 5).plan.verdict, RequestVerdict::Taken);
  EXPECT_TRUE(records.find(kMac)->record.pending);
  EXPECT_EQ(records.request(kMac, 5).plan.verdict, RequestVerdict::Pending);
  records.set_pending(kMac, generation, false);
  const ReconnectRecords::Request next = records.request(kMac, 5);
  EXPECT_EQ(next.plan.verdict, RequestVerdict::Taken);
  EXPECT_EQ(next.plan.attempt, 2);
}

TEST(ReconnectRecords, AnAttemptOutlivedByItsRecordLeavesTheFreshOneAlone) {
  ReconnectRecords records;
  const auto old_generation = records.open(kMac);
  records.request(kMac, 5);
  records.set_pending(kMac, old_generation, true);
  // The attempt's connect opens the sensor's next record, and a request on it is pending in turn.
  const auto fresh = records.open(kMac);
  EXPECT_NE(fresh, old_generation);
  EXPECT_EQ(records.find(kMac)->record.attempts, 0);
  EXPECT_FALSE(records.find(kMac)->record.pending);
  records.request(kMac, 5);
  records.set_pending(kMac, fresh, true);
  records.set_pending(kMac, old_generation, false);  // the old attempt ends
  EXPECT_TRUE(records.find(kMac)->record.pending);
  EXPECT_EQ(records.request(kMac, 5).plan.verdict, RequestVerdict::Pending);
}

TEST(ReconnectRecords, AUsersDisconnectMarksTheRecordOrForgetsIt) {
  ReconnectRecords records;
  EXPECT_FALSE(records.end(kMac, false).has_value());
  const auto generation = records.open(kMac);
  records.request(kMac, 5);
  records.set_pending(kMac, generation, true);
  const std::optional<ReconnectRecords::Held> before = records.end(kMac, false);
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(before->record.pending);
  const ReconnectRecord marked = records.find(kMac)->record;
  EXPECT_TRUE(marked.normal_disconnect);
  EXPECT_FALSE(marked.pending);
  EXPECT_EQ(records.request(kMac, 5).plan.verdict, RequestVerdict::Ignored);
  EXPECT_TRUE(records.end(kMac, true).has_value());
  EXPECT_FALSE(records.find(kMac).has_value());
  records.open(kMac);
  records.forget(kMac);
  EXPECT_FALSE(records.find(kMac).has_value());
}

}  // namespace
