/*
 * Checks SensorProfile's bookkeeping for one sensor: which operations may go out in each
 * connection state given the inited and streaming switches, how a connect reply and a disconnect
 * change those switches, and how streams are numbered by epoch. A start, replay or release arms or
 * retires an epoch and hands its delivery count to whoever waits. Stops, worker-ended streams and
 * failed starts act only on the stream they name, so a later start stays on.
 */
#include "core/profile/sensor_profile.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using sensor::core::DeliveryCount;
using sensor::core::profile::ConnectionState;
using sensor::core::profile::ConnectStep;
using sensor::core::profile::DisconnectStep;
using sensor::core::profile::SensorProfile;
using sensor::core::profile::StreamTag;

// State is set first because a change to Disconnected clears inited and streaming; the switches
// set after it stay as given.
void enter(SensorProfile& profile, ConnectionState state, bool inited, bool streaming) {
  profile.set_state(state);
  profile.switches().set_inited(inited);
  profile.switches().set_streaming(streaming);
}

TEST(ProfileSensorProfile, EachOperationGoesOutOnlyInTheStatesItNeeds) {
  struct Case {
    ConnectionState state;
    bool inited, streaming;
    ConnectStep connect;
    DisconnectStep disconnect;
    bool init, stream, parameters;
    double disconnect_bridge;
  };
  // A connect goes out from Disconnected, Connecting or Disconnecting and is answered true
  // otherwise; a disconnect goes out from Connected or Ready. Init and parameters need Ready,
  // streaming and battery reads also need init, and a disconnect while streaming first stops, with
  // a 21 s bridge instead of 10.
  const Case cases[] = {
      {ConnectionState::Disconnected, false, false, ConnectStep::Connect, DisconnectStep::AnswerTrue, false, false,
       false, 10.0},
      {ConnectionState::Connecting, false, false, ConnectStep::Connect, DisconnectStep::AnswerTrue, false, false, false,
       10.0},
      {ConnectionState::Connected, false, false, ConnectStep::AnswerTrue, DisconnectStep::Disconnect, false, false,
       false, 10.0},
      {ConnectionState::Ready, false, false, ConnectStep::AnswerTrue, DisconnectStep::Disconnect, true, false, true,
       10.0},
      {ConnectionState::Ready, true, false, ConnectStep::AnswerTrue, DisconnectStep::Disconnect, true, true, true,
       10.0},
      // A stop and a disconnect in one call: the disconnect still goes out within the bridge's limit.
      {ConnectionState::Ready, true, true, ConnectStep::AnswerTrue, DisconnectStep::StopThenDisconnect, true, true,
       true, 21.0},
      {ConnectionState::Disconnecting, true, false, ConnectStep::Connect, DisconnectStep::AnswerTrue, false, false,
       false, 10.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    SensorProfile profile;
    enter(profile, c.state, c.inited, c.streaming);
    EXPECT_EQ(profile.connect_step(false), c.connect);
    EXPECT_EQ(profile.connect_step(true), ConnectStep::AnswerFalse);  // after terminate, never
    EXPECT_EQ(profile.disconnect_step(), c.disconnect);
    EXPECT_EQ(profile.can_init(), c.init);
    EXPECT_EQ(profile.can_stream(), c.stream);
    EXPECT_EQ(profile.can_read_battery(), c.stream);
    EXPECT_EQ(profile.can_set_parameters(), c.parameters);
    EXPECT_EQ(profile.disconnect_bridge_seconds(), c.disconnect_bridge);
  }
}

TEST(ProfileSensorProfile, TheConnectReplySettlesOnlyWhatConnectingStillHolds) {
  struct Case {
    ConnectionState held;
    bool connected;
    std::optional<ConnectionState> entered;
  };
  // Only a state that is still Connecting is settled: true makes it Ready and false makes it
  // Disconnected. Any other state stays, and nullopt is returned.
  const Case cases[] = {
      {ConnectionState::Connecting, true, ConnectionState::Ready},
      {ConnectionState::Connecting, false, ConnectionState::Disconnected},
      // The worker's own state message came first: it wins.
      {ConnectionState::Connected, false, std::nullopt},
      {ConnectionState::Disconnected, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SensorProfile profile;
    profile.set_state(c.held);
    EXPECT_EQ(profile.settle_connect(c.connected), c.entered);
    // When nothing is settled, the state is the one set before the call.
    EXPECT_EQ(profile.switches().state(), c.entered.value_or(c.held));
  }
}

TEST(ProfileSensorProfile, ADisconnectClearsTheConnectionsSwitchesAndEndsTheStreamsWait) {
  SensorProfile profile;
  enter(profile, ConnectionState::Ready, true, true);
  // Taken before the disconnect, so its end can be checked afterwards.
  const auto count = profile.stream_records().current();
  EXPECT_FALSE(profile.set_state(ConnectionState::Ready));  // no change, nothing to report
  EXPECT_TRUE(profile.set_state(ConnectionState::Disconnected));
  // The count has ended, so even a wait for five records reports Ended.
  EXPECT_EQ(count->outcome(5), DeliveryCount::Outcome::Ended);
  EXPECT_FALSE(profile.switches().inited());
  EXPECT_FALSE(profile.switches().streaming());

  enter(profile, ConnectionState::Ready, true, true);
  // disconnected clears the same switches without any state change.
  profile.disconnected();
  EXPECT_FALSE(profile.switches().inited());
  EXPECT_FALSE(profile.switches().streaming());
}

TEST(ProfileSensorProfile, AStartArmsAFreshCountAndAFailedStartPutsItBack) {
  SensorProfile profile;
  EXPECT_FALSE(profile.start_stream());  // not Ready and initialised
  enter(profile, ConnectionState::Ready, true, false);
  const auto before = profile.stream_records().current();
  const auto arming = profile.start_stream();
  ASSERT_TRUE(arming);
  EXPECT_TRUE(profile.switches().streaming());
  // The arming carries the epoch now current, which the stream's records are tagged with.
  EXPECT_EQ(arming->epoch, profile.switches().epoch());
  EXPECT_EQ(before->outcome(1), DeliveryCount::Outcome::Ended);  // the previous stream's wait ends
  // A fresh count replaces the one that ended.
  EXPECT_NE(profile.stream_records().current(), before);
  // A failed start turns streaming off and moves the epoch on.
  profile.start_failed(*arming);
  EXPECT_FALSE(profile.switches().streaming());
  EXPECT_NE(profile.switches().epoch(), arming->epoch);  // records taken while armed no longer count
}

TEST(ProfileSensorProfile, AStopWaitsOnlyForTheCountOfTheStreamItStopped) {
  struct Case {
    const char* name;
    StreamTag tag;
    std::optional<std::uint64_t> count;
    bool restarted;  // another start came while the stop waited for its reply
    std::optional<std::uint64_t> awaited;
  };
  SensorProfile probe;
  enter(probe, ConnectionState::Ready, true, false);
  const std::uint64_t epoch = probe.start_stream()->epoch;
  // Only the stopped stream's own epoch, with no start since, waits for the worker's count; any
  // other tag, a missing count or a restart leaves nothing to await.
  const Case cases[] = {
      {"its own stream", {true, epoch}, 7, false, 7},
      {"a worker that counts nothing", {true, epoch}, std::nullopt, false, std::nullopt},
      {"no tag", {false, std::nullopt}, 7, false, std::nullopt},
      {"a tag that is no count", {true, std::nullopt}, 7, false, std::nullopt},
      {"another stream's tag", {true, epoch + 1}, 7, false, std::nullopt},
      {"restarted meanwhile", {true, epoch}, 7, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SensorProfile profile;
    enter(profile, ConnectionState::Ready, true, false);
    ASSERT_EQ(profile.start_stream()->epoch, epoch);
    const auto stop = profile.stop_stream();
    ASSERT_TRUE(stop);
    // The stop hands back the count that was current, so a wait watches that stream's records.
    EXPECT_EQ(stop->delivered, profile.stream_records().current());
    // The restart arms a newer epoch, so the stop no longer names the current stream.
    if (c.restarted) profile.start_stream();
    EXPECT_EQ(profile.records_to_await(*stop, c.tag, c.count), c.awaited);
  }
  SensorProfile idle;
  EXPECT_FALSE(idle.stop_stream());
}

TEST(ProfileSensorProfile, AStreamTheWorkerEndedClosesOnlyWhileItIsTheOneOn) {
  SensorProfile profile;
  enter(profile, ConnectionState::Ready, true, false);
  const std::uint64_t epoch = profile.start_stream()->epoch;
  EXPECT_FALSE(profile.stream_named({false, std::nullopt})) << "a reply that names no stream ends none";
  EXPECT_FALSE(profile.stream_named({true, epoch + 1}));
  const auto ended = profile.stream_named({true, epoch});
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->epoch, epoch);
  EXPECT_EQ(ended->delivered, profile.stream_records().current());
  profile.stream_ended(*ended);
  EXPECT_FALSE(profile.switches().streaming());
  EXPECT_FALSE(profile.switches().is_current(epoch)) << "its records still on their way are dropped";
  EXPECT_FALSE(profile.stream_named({true, epoch})) << "ended once";

  const auto next = profile.start_stream();
  ASSERT_TRUE(next);
  // Captured for the stream now on; the start below makes it stale before it is closed.
  const auto overtaken = profile.stream_named({true, next->epoch});
  ASSERT_TRUE(overtaken);
  const auto again = profile.start_stream();  // a start that came before the reply's stream was closed
  ASSERT_TRUE(again);
  profile.stream_ended(*overtaken);
  EXPECT_TRUE(profile.switches().streaming()) << "the later start's stream stays on";
  EXPECT_TRUE(profile.switches().is_current(again->epoch));
}

TEST(ProfileSensorProfile, AReplayIsAStreamOfItsOwnThatAStreamAlreadyOnKeepsOut) {
  SensorProfile profile;  // a replay needs no link
  const auto before = profile.stream_records().current();
  // Opens with no connection state set, arming a replay epoch and a new count just as a start
  // does.
  const auto replay = profile.open_replay();
  ASSERT_TRUE(replay);
  EXPECT_TRUE(profile.switches().streaming());
  EXPECT_EQ(replay->epoch, profile.switches().epoch());
  EXPECT_TRUE(profile.switches().is_replay(replay->epoch));
  EXPECT_EQ(replay->delivered, profile.stream_records().current());
  EXPECT_EQ(before->outcome(1), DeliveryCount::Outcome::Ended);
  EXPECT_FALSE(profile.open_replay()) << "one stream at a time";
  profile.replay_ended(*replay);
  EXPECT_FALSE(profile.switches().streaming());
  EXPECT_TRUE(profile.switches().is_current(replay->epoch)) << "its queued records still run";

  // Now connected and initialised, with streaming off after the replay ended.
  enter(profile, ConnectionState::Ready, true, false);
  const auto during = profile.open_replay();
  ASSERT_TRUE(during);
  EXPECT_TRUE(profile.replay_streaming());
  EXPECT_FALSE(profile.start_stream()) << "a live start would take the replay's records";
  EXPECT_TRUE(profile.switches().is_current(during->epoch));
  EXPECT_EQ(during->delivered->outcome(1), DeliveryCount::Outcome::TimedOut) << "its count goes on";
  // Ending the replay turns streaming off, so a live start is allowed again.
  profile.replay_ended(*during);
  EXPECT_FALSE(profile.replay_streaming());
  const auto started = profile.start_stream();
  ASSERT_TRUE(started);
  EXPECT_FALSE(profile.switches().is_replay(started->epoch));
  EXPECT_FALSE(profile.open_replay()) << "the live stream keeps a replay out";
  EXPECT_TRUE(profile.switches().is_current(started->epoch));
}

TEST(ProfileSensorProfile, AReleaseLetsGoOfGuardsTheStreamAndItsWait) {
  SensorProfile profile;
  enter(profile, ConnectionState::Ready, true, true);
  // Takes the Starting guard, so the release can be seen to free it.
  ASSERT_TRUE(profile.switches().try_enter(sensor::core::profile::Guard::Starting));
  const std::uint64_t epoch = profile.switches().epoch();
  const auto count = profile.stream_records().current();
  // Frees the guard, moves the epoch on and ends the current count.
  profile.release();
  EXPECT_FALSE(profile.switches().held(sensor::core::profile::Guard::Starting));
  EXPECT_NE(profile.switches().epoch(), epoch);  // queued data callbacks drop themselves
  EXPECT_EQ(count->outcome(1), DeliveryCount::Outcome::Ended);
}

}  // namespace
