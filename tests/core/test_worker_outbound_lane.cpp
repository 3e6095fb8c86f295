// The worker's outbound lanes: the drop tables at the bound and one past it,
// the record producer's wait, and the order of important messages through
// evictions, takes and give-backs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/worker/outbound_lane.hpp"

namespace {

using sensor::core::worker::OutboundLane;
using Lane = OutboundLane<int>;
using Offer = Lane::Offer;

// The bound used throughout: a lane holding exactly this many still queues any offer, and only one
// holding more refuses a droppable offer or evicts for an important one.
constexpr std::size_t kBound = 2000;

// Fills a lane with `count` messages numbered from 0; those in `droppable` are droppable.
void fill(Lane& lane, std::size_t count, std::vector<int> droppable = {}) {
  // Items are numbered by position, so item i is the i-th oldest message, which lets the order
  // checks below compare items directly.
  for (std::size_t i = 0; i < count; ++i) {
    const bool is_droppable = std::find(droppable.begin(), droppable.end(), static_cast<int>(i)) != droppable.end();
    lane.append(static_cast<int>(i), is_droppable);
  }
}

// Takes every message out, so the lane is empty once this returns.
std::vector<int> contents(Lane& lane) {
  std::vector<int> items;
  for (auto& message : lane.take_all()) items.push_back(message.item);
  return items;
}

struct DropCase {
  const char* name;
  std::size_t queued;
  std::vector<int> droppable_queued;
  bool offer_droppable;
  Offer expected;
  // Only read when the offer is not Refused; a refused offer must hand back the offered item
  // itself.
  std::optional<int> out;  // the refused or evicted item
  std::size_t size_after;
};

class ResultsDropTable : public ::testing::TestWithParam<DropCase> {};

TEST_P(ResultsDropTable, OfferAtAndPastTheBound) {
  const DropCase& c = GetParam();
  Lane lane;
  fill(lane, c.queued, c.droppable_queued);
  // Larger than any filled number, so an accepted offer keeps the contents sorted only if it lands
  // last.
  const int offered = 100000;
  auto outcome = lane.offer(offered, c.offer_droppable, kBound);
  EXPECT_EQ(outcome.offer, c.expected);
  EXPECT_EQ(outcome.out, c.expected == Offer::Refused ? std::optional<int>(offered) : c.out);
  EXPECT_EQ(lane.size(), c.size_after);
  const std::vector<int> left = contents(lane);
  // Whatever stayed keeps its order, and an accepted message is last.
  EXPECT_TRUE(std::is_sorted(left.begin(), left.end()));
  if (c.expected != Offer::Refused) {
    EXPECT_EQ(left.back(), offered);
  }
}

// Each case's name becomes its test name, which is why the names use underscores. For example, in
// "important_past_bound_evicts_oldest_droppable", 2001 messages are queued with 3, 7 and 1500
// droppable; the oldest of these, 3, is evicted rather than 7, which is listed first, and the size
// stays 2001.
INSTANTIATE_TEST_SUITE_P(
    Lane, ResultsDropTable,
    ::testing::Values(
        DropCase{"droppable_at_bound", 2000, {}, true, Offer::Queued, std::nullopt, 2001},
        DropCase{"important_at_bound", 2000, {3}, false, Offer::Queued, std::nullopt, 2001},
        DropCase{"droppable_past_bound", 2001, {3}, true, Offer::Refused, std::nullopt, 2001},
        DropCase{"important_past_bound_evicts_oldest_droppable", 2001, {7, 3, 1500}, false, Offer::Evicted, 3, 2001},
        DropCase{"important_past_bound_without_droppable_is_added", 2001, {}, false, Offer::Queued, std::nullopt, 2002},
        DropCase{"important_far_past_bound", 2500, {}, false, Offer::Queued, std::nullopt, 2501}),
    [](const auto& info) { return std::string(info.param.name); });

// Even when the only droppable message is the newest, it is the one evicted; all 2000 important
// ones stay, in order, ahead of 5000.
TEST(OutboundLane, AnEvictionNeverTakesAnImportantMessage) {
  Lane lane;
  fill(lane, 2001, {2000});  // the only droppable message is the newest
  auto outcome = lane.offer(5000, false, kBound);
  EXPECT_EQ(outcome.offer, Offer::Evicted);
  EXPECT_EQ(outcome.out, 2000);
  const std::vector<int> left = contents(lane);
  ASSERT_EQ(left.size(), 2001u);
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(left[i], i);
  EXPECT_EQ(left.back(), 5000);
  EXPECT_EQ(lane.counters().evicted, 1u);
}

// Waits, bounded, until `condition` holds: a condition, not a sleep, decides.
template <typename Condition>
bool eventually(Condition&& condition) {
  // Ten seconds caps the wait, so a condition that never holds fails the test instead of hanging
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// With 2000 queued the lane is not past the bound, so even a zero wait reports room.
TEST(OutboundLane, ARecordProducerAtTheBoundDoesNotWait) {
  Lane lane;
  fill(lane, 2000, {});
  EXPECT_TRUE(lane.wait_for_room(kBound, std::chrono::steady_clock::duration::zero()));
}

TEST(OutboundLane, ARecordProducerPastTheBoundWaitsForRoomASliceAtATime) {
  Lane lane;
  fill(lane, 2001, {});
  // An expired slice returns false and must leave no producer counted as waiting.
  EXPECT_FALSE(lane.wait_for_room(kBound, std::chrono::milliseconds(1)));  // the slice ran out
  EXPECT_EQ(lane.waiting_producers(), 0u);
  auto waited = std::async(std::launch::async, [&] { return lane.wait_for_room(kBound, std::chrono::minutes(1)); });
  // The take must come after the producer is counted as waiting, so that it wakes a real wait
  // instead of coming before it.
  ASSERT_TRUE(eventually([&] { return lane.waiting_producers() == 1; }));
  // One take brings 2001 down to 2000, which is room again.
  ASSERT_TRUE(lane.try_take());
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(lane.waiting_producers(), 0u);
}

TEST(OutboundLane, ExitEndsTheWaitOfRecordProducersWithoutRoom) {
  Lane lane;
  fill(lane, 2001, {});
  auto waited = std::async(std::launch::async, [&] { return lane.wait_for_room(kBound, std::chrono::minutes(1)); });
  ASSERT_TRUE(eventually([&] { return lane.waiting_producers() == 1; }));
  lane.request_exit();
  // The exit ends the wait with true but removes nothing: the lane still holds 2001.
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(lane.size(), 2001u);
  EXPECT_TRUE(lane.wait_for_room(kBound, std::chrono::steady_clock::duration::zero()));  // no wait after exit
}

TEST(OutboundLane, TakeWaitsForAMessageAndEndsAtExitOnceEmpty) {
  Lane lane;
  std::vector<Lane::Message> out;
  auto taken = std::async(std::launch::async, [&] { return lane.take(out, 8, std::stop_token()); });
  lane.append(1, false);
  EXPECT_TRUE(taken.get());
  ASSERT_EQ(out.size(), 1u);
  lane.append(2, true);
  lane.request_exit();
  out.clear();
  // The exit stops no delivery: take still returns what is queued, and only an exited, empty lane
  // makes it return false.
  EXPECT_TRUE(lane.take(out, 8, std::stop_token()));  // what is queued still leaves after exit
  EXPECT_EQ(out.size(), 1u);
  EXPECT_FALSE(lane.take(out, 8, std::stop_token()));
}

TEST(OutboundLane, AStopEndsTheMoversWait) {
  Lane lane;
  std::stop_source stop;
  std::vector<Lane::Message> out;
  auto taken = std::async(std::launch::async, [&] { return lane.take(out, 8, stop.get_token()); });
  stop.request_stop();
  EXPECT_FALSE(taken.get());
}

// With 1 and 4 droppable, the take gets 0 to 3 and 6 is appended. Giving back all but the first
// puts 1, 2 and 3 at the head, ahead of 4, 5 and 6.
TEST(OutboundLane, GivenBackMessagesLeaveFirstInTheirOrder) {
  Lane lane;
  fill(lane, 6, {1, 4});
  std::vector<Lane::Message> out;
  ASSERT_TRUE(lane.take(out, 4, std::stop_token()));
  lane.append(6, false);
  lane.give_back(out, 1);  // the first one was sent
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(lane.take_oldest_droppable(), 1);  // its droppable mark came back with it
  EXPECT_EQ(contents(lane), (std::vector<int>{2, 3, 4, 5, 6}));
}

TEST(OutboundLane, ImportantMessagesKeepTheirOrderUnderLoad) {
  Lane lane;
  constexpr int kProducers = 4;
  constexpr int kEach = 5000;
  // Items i with i % 3 == 0 are droppable: (5000 + 2) / 3 = 1667 of them, which leaves 3333
  // important.
  constexpr int kImportantEach = kEach - (kEach + 2) / 3;  // every third is droppable
  std::atomic<int> finished{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&lane, &finished, p] {
      // A bound of 100 keeps the lane past it, so droppables are refused or evicted while
      // important offers still go in.
      for (int i = 0; i < kEach; ++i) lane.offer(p * kEach + i, i % 3 == 0, 100);  // mostly far past a small bound
      finished.fetch_add(1);
    });
  }
  std::vector<int> seen;
  for (;;) {
    // Read before draining, so the drain after the last producer finishes still empties the lane
    // before the loop ends.
    const bool all_finished = finished.load() == kProducers;
    while (auto message = lane.try_take()) {
      if (!message->droppable) seen.push_back(message->item);
    }
    if (all_finished) break;
  }
  for (auto& producer : producers) producer.join();
  // Per producer, every important message arrives once, in order.
  for (int p = 0; p < kProducers; ++p) {
    int last = -1;
    int count = 0;
    for (int item : seen) {
      // Items run from p * kEach to p * kEach + kEach - 1, so dividing by kEach recovers the
      // producer.
      if (item / kEach != p) continue;
      EXPECT_GT(item, last);
      last = item;
      ++count;
    }
    EXPECT_EQ(count, kImportantEach);
  }
}

}  // namespace
