/*
 * Checks Switches, which holds a profile's connection state, its inited and streaming flags, a
 * battery level, two entry guards and an epoch counter. Each test builds a fresh Switches, drives
 * it through change_state, apply_power, settle_connecting, try_enter or the arm_stream and
 * disarm_stream pair, and then reads the getters back. The cases pin down which state changes
 * clear what belonged to the old connection. They also show how the epoch and the token from
 * arm_stream stop a start failure that arrives late from undoing a newer change.
 */
#include "core/profile/switches.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using sensor::core::profile::ConnectionState;
using sensor::core::profile::Guard;
using sensor::core::profile::Switches;

// Sets the state and then turns inited and streaming on, so each case can see which of the two
// flags a later change_state clears.
void stream_inited(Switches& switches, ConnectionState state) {
  switches.change_state(state);
  switches.set_inited(true);
  switches.set_streaming(true);
}

// change_state returns true only when the new state differs from the held one. A move from Ready
// to Disconnected drops both flags, while a move to Disconnecting, or a repeat of the held state,
// keeps both.
TEST(ProfileSwitches, EnteringAStateClearsWhatBelongsToTheOldConnection) {
  struct Case {
    ConnectionState from, to;
    bool changed, inited_after, streaming_after;
  };
  const Case cases[] = {
      {ConnectionState::Ready, ConnectionState::Disconnected, true, false, false},
      {ConnectionState::Ready, ConnectionState::Disconnecting, true, true, true},
      // A repeated Disconnected keeps the switches: a replay on a disconnected profile goes on.
      {ConnectionState::Disconnected, ConnectionState::Disconnected, false, true, true},
      {ConnectionState::Ready, ConnectionState::Ready, false, true, true},
  };
  for (const Case& c : cases) {
    Switches switches;
    stream_inited(switches, c.from);
    // The state is stored whether or not it changed, so state() equals the target in every row.
    EXPECT_EQ(switches.change_state(c.to), c.changed);
    EXPECT_EQ(switches.state(), c.to);
    EXPECT_EQ(switches.inited(), c.inited_after);
    EXPECT_EQ(switches.streaming(), c.streaming_after);
  }
}

// apply_power keeps the lower of the stored and the reported level: 80 then 90 stays at 80, and 70
// lowers it to 70. A -1 is stored as given, and the next report, 90, is then taken whole because
// there is no level to compare it with.
TEST(ProfileSwitches, ABatteryLevelOnlyFallsWithinOneConnection) {
  Switches switches;
  EXPECT_EQ(switches.apply_power(80), 80);
  EXPECT_EQ(switches.apply_power(90), 80);
  EXPECT_EQ(switches.apply_power(70), 70);
  EXPECT_EQ(switches.apply_power(-1), -1);  // a message without a level
  EXPECT_EQ(switches.apply_power(90), 90);
  EXPECT_EQ(switches.apply_power(20), 20);
  // After a recharge the next connection reports its own level.
  switches.change_state(ConnectionState::Connecting);
  EXPECT_EQ(switches.power(), -1);
  EXPECT_EQ(switches.apply_power(95), 95);
}

// settle_connecting moves to its target only while the held state is Connecting and the target
// differs. From Ready or Disconnected it returns false and leaves the state alone, and Connecting
// to Connecting reports no change.
TEST(ProfileSwitches, ConnectingSettlesOnlyWhileNothingElseWasReported) {
  struct Case {
    ConnectionState held, settle_to, after;
    bool changed;
  };
  const Case cases[] = {
      {ConnectionState::Connecting, ConnectionState::Disconnected, ConnectionState::Disconnected, true},
      {ConnectionState::Connecting, ConnectionState::Ready, ConnectionState::Ready, true},
      {ConnectionState::Ready, ConnectionState::Disconnected, ConnectionState::Ready, false},
      {ConnectionState::Disconnected, ConnectionState::Ready, ConnectionState::Disconnected, false},
      {ConnectionState::Connecting, ConnectionState::Connecting, ConnectionState::Connecting, false},
  };
  for (const Case& c : cases) {
    Switches switches;
    switches.change_state(c.held);
    EXPECT_EQ(switches.settle_connecting(c.settle_to), c.changed);
    EXPECT_EQ(switches.state(), c.after);
  }
}

// try_enter succeeds once per guard until clear_guards releases every guard; Starting and
// SettingParam are held apart from each other.
TEST(ProfileSwitches, AGuardIsHeldByOneCallerAtATime) {
  Switches switches;
  EXPECT_TRUE(switches.try_enter(Guard::Starting));
  EXPECT_FALSE(switches.try_enter(Guard::Starting));
  EXPECT_TRUE(switches.try_enter(Guard::SettingParam));  // the guards are independent
  switches.clear_guards();
  EXPECT_FALSE(switches.held(Guard::Starting));
  EXPECT_FALSE(switches.held(Guard::SettingParam));

  // Eight threads race for the same freshly cleared guard and exactly one may win, so the check
  // and the set inside try_enter must happen as one atomic step.
  std::atomic<int> entered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { entered += switches.try_enter(Guard::Starting) ? 1 : 0; });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(entered.load(), 1);
}

// arm_stream turns streaming on, advances the epoch and returns a token. disarm_stream with that
// token undoes the switch only when nothing newer came in between.
TEST(ProfileSwitches, AStartThatFailsPutsTheStreamSwitchBackAndDropsWhatCameMeanwhile) {
  Switches switches;
  const std::uint64_t before = switches.epoch();
  const auto arming = switches.arm_stream();
  EXPECT_TRUE(switches.streaming());
  const std::uint64_t armed = switches.epoch();
  EXPECT_NE(armed, before);
  // Disarming turns streaming back off and moves the epoch again, so the epoch read just after
  // arming is no longer current.
  switches.disarm_stream(arming);
  EXPECT_FALSE(switches.streaming());
  EXPECT_FALSE(switches.is_current(armed));

  // A restart of a running stream that fails leaves it running.
  switches.set_streaming(true);
  // Streaming was already on before this arm, so disarming puts it back to on rather than off.
  switches.disarm_stream(switches.arm_stream());
  EXPECT_TRUE(switches.streaming());

  // A disconnect while the start was out: the failure does not bring the switch back.
  switches.set_streaming(false);
  const auto lost = switches.arm_stream();
  // The disconnect in between clears streaming, so disarm_stream(lost) must leave both the switch
  // and the epoch as the disconnect left them.
  switches.change_state(ConnectionState::Connecting);
  switches.change_state(ConnectionState::Disconnected);
  const std::uint64_t after_disconnect = switches.epoch();
  switches.disarm_stream(lost);
  EXPECT_FALSE(switches.streaming());
  EXPECT_TRUE(switches.is_current(after_disconnect));
}

// arm_stream and stream_stopped each advance the epoch by exactly one, and the stop leaves
// streaming off.
TEST(ProfileSwitches, AStartAndAStopMoveTheEpochByTwo) {
  Switches switches;
  const std::uint64_t before = switches.epoch();
  switches.arm_stream();
  switches.stream_stopped();
  EXPECT_EQ(switches.epoch(), before + 2);
  EXPECT_FALSE(switches.streaming());
}

}  // namespace
