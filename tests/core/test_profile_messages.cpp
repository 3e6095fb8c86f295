/*
 * Checks that worker message kinds and connection states are parsed from exact text, and that
 * route_record uses a record's stream tag and the profile's current stream to decide whether it is
 * delivered, counted, marked replayed or dropped. Also checks the fixed lines the intake logs.
 */
#include "core/profile/messages.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace sensor::core::profile;

// Matching is exact and case sensitive: a capital letter or a trailing space gives Other, and
// state_named gives nullopt.
TEST(ProfileMessages, KindsAndStatesAreReadByTheirExactText) {
  EXPECT_EQ(message_kind("state_changed"), MessageKind::StateChanged);
  EXPECT_EQ(message_kind("power_changed"), MessageKind::PowerChanged);
  EXPECT_EQ(message_kind("drovik"), MessageKind::Record);
  EXPECT_EQ(message_kind("error"), MessageKind::Error);
  EXPECT_EQ(message_kind("chip_type"), MessageKind::ChipType);
  for (const char* other : {"", "Error", "devices", "state_changed "})
    EXPECT_EQ(message_kind(other), MessageKind::Other);

  EXPECT_EQ(state_named("Disconnected"), ConnectionState::Disconnected);
  EXPECT_EQ(state_named("Connecting"), ConnectionState::Connecting);
  EXPECT_EQ(state_named("Connected"), ConnectionState::Connected);
  EXPECT_EQ(state_named("Ready"), ConnectionState::Ready);
  EXPECT_EQ(state_named("Disconnecting"), ConnectionState::Disconnecting);
  for (const char* other : {"Invalid", "ready", ""}) EXPECT_EQ(state_named(other), std::nullopt);
}

TEST(ProfileMessages, ARecordReachesTheCallbackOnlyInTheStreamItWasTaggedFor) {
  struct Case {
    const char* name;
    bool replay;  // the stream is a replay's, not a start's
    bool streaming;
    StreamTag tag;
    bool deliver, counts, replayed, dropped;
  };
  // Each profile arms a stream after one that stopped: the stream's tag, and the stopped one's.
  const auto armed = [](SensorProfile& profile, bool replay) {
    profile.set_state(ConnectionState::Ready);
    profile.switches().set_inited(true);
    profile.start_stream();
    profile.stream_stopped();
    return replay ? profile.open_replay()->epoch : profile.start_stream()->epoch;
  };
  SensorProfile probe;
  // The probe fixes the expected epoch; each case's fresh profile is asserted to arm to the same
  // value, so the table's epochs hold for every case.
  const std::uint64_t epoch = armed(probe, false);
  // A tagged record goes through only while streaming and only with the armed epoch; otherwise it
  // is dropped. An untagged one is delivered without counting while streaming, and otherwise is
  // neither delivered nor dropped.
  const Case cases[] = {
      {"its stream", false, true, {true, epoch}, true, true, false, false},
      {"a stopped stream's last record", false, true, {true, epoch - 2}, false, false, false, true},
      {"a tag that is no count", false, true, {true, std::nullopt}, false, false, false, true},
      {"an untagged record", false, true, {false, std::nullopt}, true, false, false, false},
      {"not streaming (a link lost)", false, false, {true, epoch}, false, false, false, true},
      {"untagged while not streaming", false, false, {false, std::nullopt}, false, false, false, false},
      {"its replay", true, true, {true, epoch}, true, true, true, false},
      {"a stopped stream's last record in a replay", true, true, {true, epoch - 2}, false, false, false, true},
      {"a replay's record once its call is over", true, false, {true, epoch}, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SensorProfile profile;
    ASSERT_EQ(armed(profile, c.replay), epoch);
    // Set after arming, to stand for a lost link or a replay call that is over.
    profile.switches().set_streaming(c.streaming);
    const RecordRoute route = route_record(profile, c.tag);
    EXPECT_EQ(route.deliver, c.deliver);
    EXPECT_EQ(route.counts_for_stream, c.counts);
    EXPECT_EQ(route.replayed, c.replayed);
    EXPECT_EQ(route.dropped, c.dropped);
    // A delivered record carries the armed epoch, and that includes the untagged one.
    if (route.deliver) {
      EXPECT_EQ(route.epoch, epoch);
    }
  }
}

TEST(ProfileMessages, TheIntakesLines) {
  EXPECT_EQ(state_report_line("AA", "DeviceStateEx.Ready"), "onStateChanged triggered: AA state=DeviceStateEx.Ready");
  EXPECT_EQ(power_report_line("AA", -1), "onPowerChanged triggered: AA power=-1");
  EXPECT_EQ(error_report_line("AA", "lost"), "onErrorCallback triggered: AA message=lost");
  EXPECT_EQ(dropped_message_line("drovik", "AA", "its data is None"),
            "Dropped a \"drovik\" message for AA: its data is None");
  EXPECT_EQ(state_callback_failure_line("boom"), "Error occurred while processing state change: boom");
  EXPECT_EQ(state_callback_failure_error("S", "boom"), "Set device state S fail: boom");
}

}  // namespace
