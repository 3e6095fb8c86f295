/*
 * Unit tests for two counters. DeliveryCount compares the notes it has counted with a wanted
 * number and reports Delivered, TimedOut or, after end, Ended. admit and close split the records
 * that settle before a stop from those that settle after it, and the tally taken at close stays
 * fixed. A blocking wait returns as soon as another thread calls end. worker::StreamTally tags
 * each record sent with the tag of the latest begin, counts drops apart once dropping is set, and
 * each begin starts a fresh count.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/delivery_count.hpp"
#include "core/worker/stream_tally.hpp"

namespace sensor::core {
namespace {

using namespace std::chrono_literals;
using Outcome = DeliveryCount::Outcome;

constexpr auto kLong = 60s;  // never reached when the test passes

TEST(DeliveryCount, TheOutcomeFollowsTheCountAndTheEnd) {
  DeliveryCount count;
  // With zero wanted, nothing has to arrive, so the outcome is Delivered before any note.
  EXPECT_EQ(count.outcome(0), Outcome::Delivered);
  EXPECT_EQ(count.outcome(2), Outcome::TimedOut);
  count.note();
  count.note();
  EXPECT_EQ(count.outcome(2), Outcome::Delivered);
  EXPECT_EQ(count.outcome(3), Outcome::TimedOut);
  count.end();
  EXPECT_EQ(count.outcome(3), Outcome::Ended);
  EXPECT_EQ(count.outcome(2), Outcome::Delivered) << "what arrived before the end still counts";
}

TEST(DeliveryCount, AClosedCountAdmitsNoMoreAndKeepsItsTallyWhileLaterRecordsStillSettle) {
  DeliveryCount count;
  EXPECT_TRUE(count.admit());
  count.note();                // delivered
  count.drop();                // dropped while streaming
  EXPECT_TRUE(count.admit());  // in the callback as the stop closes
  // The tally counts the one note plus the callback still in hand as delivered (2), and the single
  // earlier drop as dropped.
  const DeliveryCount::Tally tally = count.close();
  EXPECT_EQ(tally.delivered, 2u);
  EXPECT_EQ(tally.dropped, 1u);
  EXPECT_FALSE(count.admit()) << "queued behind the stop: the stop's to drop";
  count.drop();
  count.note();  // the callback in hand returned
  // seen counts every settlement, before and after the close: two notes and two drops.
  EXPECT_EQ(count.seen(), 4u);
  const DeliveryCount::Tally again = count.close();
  // A second close returns the first tally unchanged, so the settlements after the first close
  // never enter it.
  EXPECT_EQ(again.delivered, 2u);
  EXPECT_EQ(again.dropped, 1u);
}

TEST(DeliveryCount, AnEndFromAnotherThreadEndsABlockingWait) {
  DeliveryCount count;
  // The jthread joins when it is destroyed, after the wait has returned, so count outlives the
  // thread.
  std::jthread ender([&] { count.end(); });
  EXPECT_EQ(count.wait(1, kLong), Outcome::Ended);
}

TEST(StreamTally, EachStartCountsItsOwnRecordsUnderItsTag) {
  worker::StreamTally tally;
  // With no begin yet there is no tag, so the sent record carries none.
  EXPECT_EQ(tally.note_sent(), std::nullopt) << "untagged before any start";
  tally.begin(7);
  EXPECT_EQ(tally.note_sent(), 7u);
  EXPECT_EQ(tally.note_sent(), 7u);
  EXPECT_EQ(tally.sent().records, 2u);
  tally.begin(9);
  // begin resets the record count and switches to the new tag.
  EXPECT_EQ(tally.sent().records, 0u);
  EXPECT_EQ(tally.sent().tag, 9u);
}

TEST(StreamTally, RecordsDroppedAtAnEndAreCountedApartAndTheNextStartSendsAgain) {
  worker::StreamTally tally;
  tally.begin(3);
  tally.note_sent();
  tally.set_dropping(true);
  tally.note_dropped();
  tally.note_dropped();
  EXPECT_EQ(tally.sent().records, 1u);
  EXPECT_EQ(tally.sent().dropped, 2u);
  tally.begin(4);
  // A new begin clears dropping and the dropped count, so the next stream sends again.
  EXPECT_FALSE(tally.dropping());
  EXPECT_EQ(tally.sent().dropped, 0u);
}

}  // namespace
}  // namespace sensor::core
