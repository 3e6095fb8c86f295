/*
 * Checks ReplayWatch, which tracks the replay calls under way per MAC. A call counts as under way
 * while its Watching object lives, and each Watching may hold a DeliveryCount that the call waits
 * on. end() ends the waits of every call under way at that moment, and cut(mac) does so for one
 * MAC only. Calls begun afterwards wait normally. wait_unwatched returns once no Watching for a
 * MAC remains. Each wait runs in the test thread while a jthread ends or releases it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/controller/replay_watch.hpp"

namespace sensor::core::controller {
namespace {

using namespace std::chrono_literals;
using Outcome = DeliveryCount::Outcome;

constexpr auto kLong = 60s;  // never reached when the test passes
// Two MACs that differ only in the last byte, to show that a cut or a wait for one leaves the
// other alone.
constexpr char kMac[] = "0A:1B:2C:3D:4E:91";
constexpr char kOther[] = "0A:1B:2C:3D:4E:92";

// The wait is for 5 deliveries that never come, so only end() can release it, and it returns
// Ended. The call without a counter is accepted alongside. A Watching made after end() is not
// ended, so its 1 ms wait times out.
TEST(ReplayWatch, TheWorkersEndEndsTheWaitsOfTheCallsUnderWayOnly) {
  ReplayWatch watch;
  const auto records = std::make_shared<DeliveryCount>();
  const ReplayWatch::Watching call(watch, kMac, records);
  const ReplayWatch::Watching without_records(watch, kOther, nullptr);  // a call that waits for none
  std::jthread ender([&] { watch.end(); });
  EXPECT_EQ(records->wait(5, kLong), Outcome::Ended);
  ender.join();
  const auto next = std::make_shared<DeliveryCount>();
  const ReplayWatch::Watching later(watch, kMac, next);  // a restarted worker's replay
  EXPECT_EQ(next->wait(1, 1ms), Outcome::TimedOut);
}

// The cut wakes kMac's waiter with Ended. kOther's counter still times out after 1 ms, and so does
// a kMac call begun after the cut.
TEST(ReplayWatch, AStopsCutEndsTheWaitsOfItsMacsCallsOnly) {
  ReplayWatch watch;
  const auto records = std::make_shared<DeliveryCount>();
  const auto others = std::make_shared<DeliveryCount>();
  const ReplayWatch::Watching call(watch, kMac, records);
  const ReplayWatch::Watching other(watch, kOther, others);
  std::jthread cutter([&] { watch.cut(kMac); });
  EXPECT_EQ(records->wait(5, kLong), Outcome::Ended);
  cutter.join();
  EXPECT_EQ(others->wait(1, 1ms), Outcome::TimedOut) << "another MAC's call waits on";
  const auto next = std::make_shared<DeliveryCount>();
  const ReplayWatch::Watching later(watch, kMac, next);
  EXPECT_EQ(next->wait(1, 1ms), Outcome::TimedOut) << "a call begun after the cut waits on";
}

// With no calls under way it returns true at once, and false while either kMac call lives. The
// long wait returns true once the jthread destroys the second call, even though kOther's call is
// still alive.
TEST(ReplayWatch, AWaitForTheEndOfAMacsCallsEndsWithTheLastOfThem) {
  ReplayWatch watch;
  EXPECT_TRUE(watch.wait_unwatched(kMac, 1ms)) << "none under way: at once";
  auto first = std::make_unique<ReplayWatch::Watching>(watch, kMac, nullptr);
  auto second = std::make_unique<ReplayWatch::Watching>(watch, kMac, std::make_shared<DeliveryCount>());
  const ReplayWatch::Watching other(watch, kOther, nullptr);
  EXPECT_FALSE(watch.wait_unwatched(kMac, 1ms));
  first.reset();
  EXPECT_FALSE(watch.wait_unwatched(kMac, 1ms));
  std::jthread ender([&] { second.reset(); });
  EXPECT_TRUE(watch.wait_unwatched(kMac, kLong)) << "another MAC's call does not hold it";
}

}  // namespace
}  // namespace sensor::core::controller
