/*
 * Exercises the stream watchdog's pure rules and its tick pacing. judge_stall turns seconds since
 * progress and a buffer size into a stall and purge verdict, and lasting_jump reports a jump's age
 * once it passes five seconds. The warning builders format those numbers. LinkEpisode grants one
 * request per down episode. TickSource lets a test release the watchdog thread's loop of wait,
 * work and tick_done one tick at a time, and step returns only once that tick is done, so counts
 * can be checked right after it.
 */
#include "core/stream_watchdog/tick_source.hpp"
#include "core/stream_watchdog/watchdog_rules.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace sensor::core::stream_watchdog;

struct StallCase {
  double elapsed;
  std::size_t items;
  bool stalled;
  bool purge;
};

class StallRule : public testing::TestWithParam<StallCase> {};

TEST_P(StallRule, LimitsArePassedStrictly) {
  const StallCase& c = GetParam();
  // Now is pinned at 1000 and the last progress lies `elapsed` seconds before it, so an elapsed of
  // -3 puts the progress in the future.
  const StallVerdict verdict = judge_stall(1000.0, 1000.0 - c.elapsed, c.items);
  EXPECT_EQ(verdict.stalled, c.stalled);
  EXPECT_EQ(verdict.purge, c.purge);
}

// Both limits are strict: 5.0 s is no stall but 5.001 s is, and 1500 items do not purge but 1501
// do. At 1.0 s, 1600 items purge nothing, so a purge needs a stall first.
INSTANTIATE_TEST_SUITE_P(Table, StallRule,
                         testing::Values(StallCase{5.0, 2000, false, false}, StallCase{5.001, 1, true, false},
                                         StallCase{6.0, 1500, true, false}, StallCase{6.0, 1501, true, true},
                                         StallCase{1.0, 1600, false, false},
                                         StallCase{-3.0, 1600, false, false}));  // a clock that went back

// No jump, or one at most 5 s old, gives nullopt; a jump since 94.5 at 100 lasts 5.5 s.
TEST(JumpRule, OnlyAJumpOlderThanFiveSecondsLasts) {
  EXPECT_FALSE(lasting_jump(100.0, std::nullopt));
  EXPECT_FALSE(lasting_jump(100.0, 95.0));
  ASSERT_TRUE(lasting_jump(100.0, 94.5));
  EXPECT_DOUBLE_EQ(*lasting_jump(100.0, 94.5), 5.5);
}

// 5.05 prints as 5.0 and 5.25 as 5.2, as printf rounds the stored double, not half up.
TEST(WatchdogTexts, SecondsWithOneDigitAsPercentOneF) {
  EXPECT_EQ(stall_warning(5.05, 12, 3), "Data parsing appears stalled: no progress for 5.0s, raw_buf=12, concat_buf=3");
  EXPECT_EQ(stall_warning(5.25, 0, 0), "Data parsing appears stalled: no progress for 5.2s, raw_buf=0, concat_buf=0");
  EXPECT_EQ(purge_warning(1501), "Raw buffer too large (1501), clearing to protect memory");
  EXPECT_EQ(jump_warning(12.349, "AA:BB"), "Illegal jump persisted for 12.3s, restarting stream for AA:BB");
}

struct LinkStep {
  bool up;
  double now;
  std::optional<double> failure;
  bool request;
};

// Each observation's request is compared, and the step's index names it in a failure.
void run(LinkEpisode& episode, std::initializer_list<LinkStep> steps) {
  int index = 0;
  for (const LinkStep& step : steps) {
    EXPECT_EQ(episode.observe(step.up, step.now, step.failure), step.request) << "step " << index;
    ++index;
  }
}

TEST(LinkEpisode, OneRequestPerEpisodeAfterARecentFailure) {
  LinkEpisode episode;
  run(episode, {
                   {false, 10.0, 9.0, false},  // the episode starts
                   {false, 13.0, 9.0, false},  // down exactly 3 s
                   {false, 13.1, 9.0, true},
                   {false, 20.0, 19.0, false},  // once per episode
                   {true, 21.0, 19.0, false},   // up: the episode ends
                   {false, 22.0, std::nullopt, false},
                   {false, 30.0, std::nullopt, false},  // no failure known
                   {false, 31.0, 1.0, false},           // a failure exactly 30 s old
                   {false, 31.0, 1.1, true},
               });
  EXPECT_TRUE(episode.requested());
  ASSERT_TRUE(episode.down_since());
  EXPECT_EQ(*episode.down_since(), 22.0);
}

TEST(TickSource, StepsRunTheWatchdogThreadOneTickAtATime) {
  TickSource ticks(std::chrono::hours(1));  // time alone never ends a wait here
  std::atomic<int> ran{0};
  std::jthread watchdog([&](std::stop_token stop) {
    while (ticks.wait(stop)) {
      ++ran;
      ticks.tick_done();
    }
  });
  EXPECT_TRUE(ticks.step(std::chrono::seconds(5)));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(ticks.step(std::chrono::seconds(5)));
  EXPECT_EQ(ran.load(), 2);
  watchdog.request_stop();
  watchdog.join();
  // With the thread joined nothing calls tick_done, so the step gives up after 20 ms and returns
  // false.
  EXPECT_FALSE(ticks.step(std::chrono::milliseconds(20)));  // nobody ticks any more
}

TEST(TickSource, TimeEndsWaitsUntilAStepSwitchesToSteppedModeForGood) {
  TickSource ticks(std::chrono::milliseconds(1));
  std::atomic<int> ran{0};
  std::jthread watchdog([&](std::stop_token stop) {
    while (ticks.wait(stop)) {
      ++ran;
      ticks.tick_done();
    }
  });
  // Time alone ends waits at first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Up to 20 s of wall time is allowed for the 1 ms interval to release three ticks; yield lets
  // the thread run meanwhile.
  while (ran.load() < 3) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "time released no ticks";
    std::this_thread::yield();
  }
  // From the first step on, only steps release ticks: each one exactly one,
  // however many intervals pass between them.
  ASSERT_TRUE(ticks.step(std::chrono::seconds(20)));
  for (int i = 1; i <= 3; ++i) {
    const int before = ran.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // many intervals, for time to show if it still counts
    EXPECT_EQ(ran.load(), before);
    ASSERT_TRUE(ticks.step(std::chrono::seconds(20)));
    EXPECT_EQ(ran.load(), before + 1);
  }
  watchdog.request_stop();
  watchdog.join();
}

TEST(TickSource, AStopEndsAWait) {
  TickSource ticks(std::chrono::hours(1));
  std::stop_source stop;
  stop.request_stop();
  // A token already stopped ends the wait at once, though the interval is an hour.
  EXPECT_FALSE(ticks.wait(stop.get_token()));
}

}  // namespace
