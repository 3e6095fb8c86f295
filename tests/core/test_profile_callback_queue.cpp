/*
 * Exercises a bounded queue between producers and batch-taking consumers, using fixed time points
 * so drop reports are exact. Past its capacity a push drops the newest item and reports the drops
 * that are due, at most once per interval, and drops_due releases the rest once the queue drains.
 * close refuses new pushes, but queued items are still taken. wait_for_room holds a producer on a
 * full queue until a consumer takes, a close comes or its quiet bound passes without a note_done.
 */
#include "core/profile/callback_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>
#include <vector>

namespace {

using sensor::core::profile::CallbackQueue;
using Queue = CallbackQueue<int>;
using namespace std::chrono_literals;

// Zero is the end marker for pop_batch; every value pushed here is nonzero, so it never matches.
bool is_end(int item) { return item == 0; }

TEST(ProfileCallbackQueue, PastItsBoundTheNewestIsDroppedCountedAndReportedAtMostOncePerInterval) {
  // Capacity 2 and interval 2 s: items 3 to 5 are dropped; 3 is reported at t0, 4 at t0+1s falls
  // inside the interval, and at t0+2s both 4 and 5 are reported.
  Queue queue(2, 2s);
  const Queue::Clock::time_point t0{};
  int one = 1, two = 2, three = 3, four = 4, five = 5;
  EXPECT_EQ(queue.push(one, t0).outcome, Queue::Outcome::Queued);
  EXPECT_EQ(queue.push(two, t0).outcome, Queue::Outcome::Queued);
  const auto first = queue.push(three, t0);
  EXPECT_EQ(first.outcome, Queue::Outcome::Dropped);
  EXPECT_EQ(first.report, 1u);  // the first drop at once
  EXPECT_EQ(queue.push(four, t0 + 1s).report, 0u);
  EXPECT_EQ(queue.push(five, t0 + 2s).report, 2u);  // the rest, one interval later
  EXPECT_EQ(queue.dropped(), 3u);

  std::vector<int> out;
  std::stop_source stop;
  EXPECT_TRUE(queue.pop_batch(out, 10, stop.get_token(), is_end));
  EXPECT_EQ(out, (std::vector<int>{1, 2}));  // the oldest stay
}

TEST(ProfileCallbackQueue, AfterCloseTheQueuedItemsStillRunAndEachConsumerEnds) {
  Queue queue(4, 2s);
  int one = 1, two = 2, late = 3;
  queue.push(one, {});
  queue.push(two, {});
  queue.close(2);
  EXPECT_EQ(queue.push(late, {}).outcome, Queue::Outcome::Closed);
  queue.close(2);  // a second close adds nothing

  std::stop_source stop;
  std::vector<int> out;
  // The queue is closed, yet this still hands over both queued items; the false return says the
  // queue is done.
  EXPECT_FALSE(queue.pop_batch(out, 10, stop.get_token(), is_end));
  EXPECT_EQ(out, (std::vector<int>{1, 2}));
  out.clear();
  // Closed and drained, so it returns at once with nothing rather than waiting.
  EXPECT_FALSE(queue.pop_batch(out, 10, stop.get_token(), is_end));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(queue.size(), 0u);
}

TEST(ProfileCallbackQueue, AStopEndsAWaitOnAnEmptyQueue) {
  Queue queue(4, 2s);
  std::stop_source stop;
  stop.request_stop();
  std::vector<int> out;
  // A stop already requested ends the wait at once; unlike a close, it returns true.
  EXPECT_TRUE(queue.pop_batch(out, 10, stop.get_token(), is_end));
  EXPECT_TRUE(out.empty());
}

// A burst's producer wakes the consumer once it has pushed all: the push says which item found the queue empty.
TEST(ProfileCallbackQueue, ABurstPushedForALaterWakeReachesTheWaitingConsumerWhenWoken) {
  Queue queue(8, 2s);
  std::stop_source stop;
  std::promise<std::vector<int>> taken;
  std::jthread consumer([&] {
    std::vector<int> out;
    while (out.size() < 3) queue.pop_batch(out, 10, stop.get_token(), is_end);
    taken.set_value(out);
  });
  int one = 1, two = 2, three = 3;
  // first is true only for the push that found the queue empty; with Wake::Later no push notifies,
  // so only the wake call lets the consumer see the burst.
  EXPECT_TRUE(queue.push(one, {}, Queue::Wake::Later).first);
  EXPECT_FALSE(queue.push(two, {}, Queue::Wake::Later).first);
  EXPECT_FALSE(queue.push(three, {}, Queue::Wake::Later).first);
  queue.wake();
  auto result = taken.get_future();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(result.get(), (std::vector<int>{1, 2, 3}));
}

TEST(ProfileCallbackQueue, TheRestOfABurstOfDropsIsDueOnceTheQueueHasDrained) {
  Queue queue(2, 2s);
  const Queue::Clock::time_point t0{};
  int items[] = {1, 2, 3, 4, 5};
  for (int& item : items) queue.push(item, t0);  // 3 dropped: the first reported at once
  EXPECT_EQ(queue.drops_due(t0), 0u) << "still queued, and no interval passed";
  std::vector<int> out;
  std::stop_source stop;
  queue.pop_batch(out, 10, stop.get_token(), is_end);
  // Draining makes the two unreported drops due without waiting out the interval.
  EXPECT_EQ(queue.drops_due(t0), 2u);
  EXPECT_EQ(queue.drops_due(t0), 0u) << "reported once";
}

// A producer whose items are better late than lost, beside a consumer that takes when told to.
struct HeldBack {
  // Capacity one, so the constructor's single push leaves the queue full.
  Queue queue{1, 2s};
  std::stop_source stop;
  std::vector<int> out;
  int item = 1;
  HeldBack() { queue.push(item, {}); }
  void take() {
    out.clear();
    queue.pop_batch(out, 10, stop.get_token(), is_end);
  }
};

TEST(ProfileCallbackQueue, AWaitForRoomEndsWithTheConsumersTake) {
  HeldBack held;
  ASSERT_TRUE(held.queue.full());
  std::jthread consumer([&] { held.take(); });
  EXPECT_TRUE(held.queue.wait_for_room(60s));
  EXPECT_FALSE(held.queue.full());
}

TEST(ProfileCallbackQueue, AStuckConsumerHoldsItsProducerOnceUntilItTakesAgain) {
  HeldBack held;
  EXPECT_FALSE(held.queue.wait_for_room(10ms)) << "nothing taken";
  const auto before = std::chrono::steady_clock::now();
  // After one timed-out wait the consumer counts as stuck, so this returns false at once.
  EXPECT_FALSE(held.queue.wait_for_room(60s)) << "stuck: no second wait";
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  held.take();
  int next = 2;
  // Refills the queue, so the next wait needs another take.
  held.queue.push(next, {});
  std::jthread consumer([&] { held.take(); });
  EXPECT_TRUE(held.queue.wait_for_room(60s)) << "it took again: waited for once more";
}

TEST(ProfileCallbackQueue, AConsumerThatFinishesItsBatchSlowlyIsWaitedForPastTheQuietBound) {
  HeldBack held;
  held.take();  // a batch in hand, which makes room only once it is done
  int next = 2;
  held.queue.push(next, {});
  ASSERT_TRUE(held.queue.full());
  // Each item of the batch well inside the bound, the whole batch past it.
  constexpr std::chrono::milliseconds kQuiet = 1s;
  std::jthread consumer([&] {
    // Forty note_done calls 50 ms apart span about 2 s, twice the quiet bound, before the take
    // makes room.
    for (int item = 0; item < 40; ++item) {
      std::this_thread::sleep_for(kQuiet / 20);
      held.queue.note_done();
    }
    held.take();
  });
  // Passes only because each note_done restarts the quiet bound.
  EXPECT_TRUE(held.queue.wait_for_room(kQuiet));
  EXPECT_FALSE(held.queue.full());
}

TEST(ProfileCallbackQueue, ACloseEndsAWaitForRoom) {
  HeldBack held;
  std::jthread closer([&] { held.queue.close(1); });
  EXPECT_FALSE(held.queue.wait_for_room(60s));
  closer.join();
  int late = 2;
  EXPECT_EQ(held.queue.push(late, {}).outcome, Queue::Outcome::Closed);
}

}  // namespace
