// The worker's loop threads: their names, and the one bound over their joins.
#include <gtest/gtest.h>

#include <chrono>

#include "core/worker/loop_names.hpp"
#include "core/worker/shared_bound.hpp"

namespace {

using namespace sensor::core::worker;
using namespace std::chrono_literals;
using Seconds = SharedBound::Seconds;

TEST(LoopNames, PerSensorAndShared) {
  EXPECT_EQ(loop_thread_name(SensorLoop::Command, "AA:BB"), "AA:BB_event");
  EXPECT_EQ(loop_thread_name(SensorLoop::Data, "AA:BB"), "AA:BB_data_event");
  EXPECT_EQ(loop_thread_name(SensorLoop::Replay, "AA:BB"), "AA:BB_replay_data");
  EXPECT_EQ(kSharedLoopThread, "zentor_event");
}

TEST(SharedBound, EachWaitTakesItsLimitOrWhatIsLeft) {
  const SharedBound::Clock::time_point start{};
  const SharedBound bound(Seconds(5.0), start);
  EXPECT_EQ(bound.next(Seconds(2.0), start), Seconds(2.0));
  EXPECT_EQ(bound.next(Seconds(2.0), start + 4s), Seconds(1.0));
  EXPECT_EQ(bound.next(Seconds(2.0), start + 6s), Seconds(0.0));  // past the whole: no wait at all
  EXPECT_EQ(bound.left(start + 1s), Seconds(4.0));
  EXPECT_EQ(bound.left(start + 9s), Seconds(0.0));
  EXPECT_FALSE(bound.passed(start + 4s));
  EXPECT_TRUE(bound.passed(start + 5s));
  EXPECT_EQ(bound.next(Seconds(-1.0), start), Seconds(0.0));  // a negative limit waits not at all
}

}  // namespace
