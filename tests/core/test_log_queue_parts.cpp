// The bounded queue, the drop report and the file-name check behind the log writers.
#include "core/bounded_queue.hpp"
#include "core/drop_report.hpp"
#include "core/file_name.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace sensor::core {
namespace {

using namespace std::chrono_literals;

// Capacity 3 takes 0, 1 and 2; the fourth item is refused both at once and after a 10 ms wait,
// since nothing pops meanwhile.
TEST(BoundedQueue, RefusesBeyondCapacityAndKeepsOrder) {
  BoundedQueue<int> queue(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.try_push(i));
  int extra = 9;
  EXPECT_FALSE(queue.try_push(extra));
  // A refused push leaves its argument as it was, so the caller still holds 9 to retry or count as
  // dropped.
  EXPECT_EQ(extra, 9);
  EXPECT_FALSE(queue.push_for(extra, 10ms));
  // push_unbounded ignores the capacity, so size reads 4, one over the limit.
  queue.push_unbounded(-1);  // a marker gets through a full queue
  EXPECT_EQ(queue.size(), 4u);
  std::vector<int> taken;
  while (auto item = queue.try_pop()) taken.push_back(*item);
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, -1}));
  EXPECT_FALSE(queue.pop_for(1ms));
}

TEST(BoundedQueue, BatchEndsAfterTheMarkerAndLeavesTheRest) {
  BoundedQueue<int> queue(10);
  for (int item : {1, 2, -1, 3, 4}) queue.push_unbounded(item);
  std::vector<int> batch;
  std::stop_source stop;
  // The predicate ends the batch at -1, which is taken with it, though the limit of 10 would allow
  // all five.
  EXPECT_EQ(queue.pop_batch(batch, 10, stop.get_token(), [](int item) { return item < 0; }), 3u);
  EXPECT_EQ(batch, (std::vector<int>{1, 2, -1}));
  EXPECT_EQ(queue.size(), 2u);
  batch.clear();
  // The limit caps the batch too: with 1, only 3 is taken and 4 stays queued.
  EXPECT_EQ(queue.pop_batch(batch, 1, stop.get_token(), [](int) { return false; }), 1u);
  EXPECT_EQ(batch, (std::vector<int>{3}));
}

TEST(BoundedQueue, WaitingConsumerWakesForAnItemOrAStop) {
  BoundedQueue<int> queue(2);
  std::stop_source stop;
  std::vector<int> batch;
  std::thread consumer([&] {
    queue.pop_batch(batch, 8, stop.get_token(), [](int) { return false; });
    // 100 splits the two calls: the first must return with 7 alone, and the second, woken by the
    // stop, must add nothing.
    batch.push_back(100);
    queue.pop_batch(batch, 8, stop.get_token(), [](int) { return false; });  // returns on stop, empty
  });
  // The sleeps give the consumer time to block on the empty queue before the push, and to wait
  // again before the stop.
  std::this_thread::sleep_for(20ms);
  int item = 7;
  ASSERT_TRUE(queue.try_push(item));
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  consumer.join();
  EXPECT_EQ(batch, (std::vector<int>{7, 100}));
}

TEST(BoundedQueue, PushForSucceedsWhenRoomComes) {
  BoundedQueue<int> queue(1);
  int first = 1;
  ASSERT_TRUE(queue.try_push(first));
  std::thread consumer([&] {
    std::this_thread::sleep_for(20ms);
    queue.try_pop();
  });
  int second = 2;
  // Blocks on the full queue until the consumer frees its one slot after about 20 ms; 5 s only
  // bounds a hang.
  EXPECT_TRUE(queue.push_for(second, 5s));
  consumer.join();
  EXPECT_EQ(queue.try_pop(), 2);
}

TEST(DropReport, FirstDropAtOnceThenAtMostOncePerInterval) {
  using Clock = DropReport::Clock;
  DropReport report(std::chrono::seconds(5));
  const Clock::time_point start{};
  EXPECT_EQ(report.note_drop(start), 1u);
  EXPECT_EQ(report.note_drop(start + 1s), 0u);
  EXPECT_EQ(report.note_drop(start + 4s), 0u);
  // Five seconds after the first report the interval is over, so this drop is reported with the
  // two held at 1 s and 4 s: 3 in all.
  EXPECT_EQ(report.note_drop(start + 5s), 3u);
  EXPECT_EQ(report.note_drop(start + 6s), 0u);
  // take_pending hands over what is held whatever the time and clears it, so a second call gives
  // 0.
  EXPECT_EQ(report.take_pending(), 1u);
  EXPECT_EQ(report.take_pending(), 0u);
}

TEST(DropReport, PendingDropsFallDueWithoutAFurtherDrop) {
  // A burst of drops followed by none: its rest is reported once the interval has passed.
  using Clock = DropReport::Clock;
  DropReport report(std::chrono::seconds(5));
  const Clock::time_point start{};
  EXPECT_EQ(report.take_due(start), 0u);  // nothing dropped
  EXPECT_EQ(report.note_drop(start), 1u);
  EXPECT_EQ(report.note_drop(start + 1s), 0u);
  EXPECT_EQ(report.note_drop(start + 2s), 0u);
  // At 4 s the interval since the report at 0 s is not over, so the drops at 1 s and 2 s stay held
  // until 5 s.
  EXPECT_EQ(report.take_due(start + 4s), 0u);
  EXPECT_EQ(report.take_due(start + 5s), 2u);
  EXPECT_EQ(report.take_due(start + 20s), 0u);
  EXPECT_EQ(report.note_drop(start + 20s), 1u);  // the interval counts from the last report
}

TEST(FileName, SeparatorsAndControlsAreUnsafe) {
  struct Case {
    char32_t character;
    bool posix;
    bool windows;
  };
  // The table straddles the control ranges: 0x1F and 0x7F are refused, 0xA0 just past 0x9F is
  // allowed; the backslash counts only on Windows, ':' on neither.
  const Case cases[] = {
      {U'a', false, false}, {U'.', false, false}, {U' ', false, false}, {U':', false, false},    {U'/', true, true},
      {U'\\', false, true}, {U'\0', true, true},  {U'\n', true, true},  {0x1F, true, true},      {0x7F, true, true},
      {0x85, true, true},   {0x9F, true, true},   {0xA0, false, false}, {0x1F600, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unsafe_in_file_name(c.character, PathStyle::Posix), c.posix) << static_cast<unsigned>(c.character);
    EXPECT_EQ(unsafe_in_file_name(c.character, PathStyle::Windows), c.windows) << static_cast<unsigned>(c.character);
  }
}

}  // namespace
}  // namespace sensor::core
