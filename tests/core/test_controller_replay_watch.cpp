#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "core/controller/replay_watch.hpp"

namespace sensor::core::controller {
namespace {

using namespace std::chrono_literals;
using Outcome = ReplayWatch::Outcome;

constexpr auto kLong = 60s;  // never reached when the test passes
constexpr char kMac[] = "0A:1B:2C:3D:4E:91";

TEST(ReplayWatch, CountsOnlyTheWatchedReplayWhileWatched) {
  ReplayWatch watch;
  watch.note(kMac, 1);  // before the replay: not its record
  ReplayWatch::Watching replay(watch, kMac);
  EXPECT_TRUE(watch.watches(kMac, replay.replay()));
  EXPECT_FALSE(watch.watches(kMac, replay.replay() + 1));
  EXPECT_FALSE(watch.watches("0A:1B:2C:3D:4E:92", replay.replay()));
  watch.note("0A:1B:2C:3D:4E:92", replay.replay());
  watch.note(kMac, replay.replay() + 1);  // another replay's
  watch.note(kMac, replay.replay());
  watch.note(kMac, replay.replay());
  EXPECT_EQ(replay.seen(), 2u);
  EXPECT_EQ(replay.wait(2, kLong), Outcome::Delivered);
  EXPECT_EQ(replay.wait(0, kLong), Outcome::Delivered);
  EXPECT_EQ(replay.wait(3, 1ms), Outcome::TimedOut);
}

TEST(ReplayWatch, RecordsArrivingDuringTheWaitEndIt) {
  ReplayWatch watch;
  ReplayWatch::Watching replay(watch, kMac);
  std::jthread route([&] {
    for (int i = 0; i < 1000; ++i) watch.note(kMac, replay.replay());
  });
  EXPECT_EQ(replay.wait(1000, kLong), Outcome::Delivered);
}

TEST(ReplayWatch, TheWorkersEndEndsTheWaitsOfItsReplaysOnly) {
  ReplayWatch watch;
  ReplayWatch::Watching replay(watch, kMac);
  std::jthread ender([&] { watch.end(); });
  EXPECT_EQ(replay.wait(5, kLong), Outcome::Ended);
  ender.join();
  EXPECT_EQ(replay.wait(5, kLong), Outcome::Ended) << "a wait after the end returns at once";
  watch.note(kMac, replay.replay());
  EXPECT_EQ(replay.wait(1, kLong), Outcome::Delivered) << "what arrived still counts";
  ReplayWatch::Watching next(watch, kMac);  // a restarted worker's replay
  EXPECT_EQ(next.wait(1, 1ms), Outcome::TimedOut);
}

TEST(ReplayWatch, AStopsCutEndsTheWaitsOfItsMacsReplaysOnly) {
  ReplayWatch watch;
  ReplayWatch::Watching replay(watch, kMac);
  ReplayWatch::Watching other(watch, "0A:1B:2C:3D:4E:92");
  std::jthread cutter([&] { watch.cut(kMac); });
  EXPECT_EQ(replay.wait(5, kLong), Outcome::Ended);
  cutter.join();
  EXPECT_EQ(other.wait(1, 1ms), Outcome::TimedOut) << "another MAC's replay waits on";
  ReplayWatch::Watching next(watch, kMac);
  EXPECT_EQ(next.wait(1, 1ms), Outcome::TimedOut) << "a replay begun after the cut waits on";
}

TEST(ReplayWatch, EachReplayOfAMacCountsItsOwnRecordsOnly) {
  ReplayWatch watch;
  ReplayWatch::Watching first(watch, kMac);
  std::uint64_t ended = 0;
  {
    ReplayWatch::Watching second(watch, kMac);
    ended = second.replay();
    EXPECT_NE(first.replay(), second.replay());
    watch.note(kMac, second.replay());
    EXPECT_EQ(second.seen(), 1u);
    EXPECT_EQ(first.seen(), 0u);
  }
  ReplayWatch::Watching third(watch, kMac);
  EXPECT_NE(third.replay(), ended) << "an id is never given twice";
  EXPECT_FALSE(watch.watches(kMac, ended)) << "a late record of an ended replay is no one's";
  watch.note(kMac, ended);
  watch.note(kMac, first.replay());
  EXPECT_EQ(first.seen(), 1u);
  EXPECT_EQ(third.seen(), 0u);
}

TEST(ReplayWatch, AWaitForTheEndOfAMacsReplaysEndsWithTheLastOfThem) {
  ReplayWatch watch;
  EXPECT_TRUE(watch.wait_unwatched(kMac, 1ms)) << "nothing watched: at once";
  auto first = std::make_unique<ReplayWatch::Watching>(watch, kMac);
  auto second = std::make_unique<ReplayWatch::Watching>(watch, kMac);
  ReplayWatch::Watching other(watch, "0A:1B:2C:3D:4E:92");
  EXPECT_FALSE(watch.wait_unwatched(kMac, 1ms));
  first.reset();
  EXPECT_FALSE(watch.wait_unwatched(kMac, 1ms));
  std::jthread ender([&] { second.reset(); });
  EXPECT_TRUE(watch.wait_unwatched(kMac, kLong)) << "another MAC's replay does not hold it";
}

}  // namespace
}  // namespace sensor::core::controller
