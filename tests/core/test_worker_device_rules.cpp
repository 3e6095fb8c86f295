// The worker's rules for device commands: init's checks, the battery cadence,
// the answers' success rule, and the parameter keys with their switch rules.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/worker/device_rules.hpp"

namespace {

using namespace sensor::core::worker;

// The count must lie in 1..4096 inclusive; zero, negatives, 4097 and the int64 minimum are all
// refused.
TEST(DeviceRules, PackageCountBounds) {
  for (const std::int64_t count : std::initializer_list<std::int64_t>{1, 16, 4096})
    EXPECT_TRUE(package_count_valid(count)) << count;
  for (const std::int64_t count :
       std::initializer_list<std::int64_t>{0, -1, 4097, std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_FALSE(package_count_valid(count)) << count;
  }
}

// Zero or negative turns the refresh off at 0, any positive value below 100 is raised to 100, and
// larger ones stay, the int64 maximum without overflow.
TEST(DeviceRules, BatteryCadence) {
  struct Case {
    std::int64_t requested, stored;
  } cases[] = {{0, 0},
               {-5, 0},
               {1, 100},
               {99, 100},
               {100, 100},
               {1000, 1000},
               {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()}};
  for (const auto& c : cases) EXPECT_EQ(power_refresh_ms(c.requested), c.stored) << c.requested;
  // The interval in ms becomes seconds only while connected and nonzero, so either condition
  // failing ends the polling.
  EXPECT_EQ(next_poll_seconds(1500, true), 1.5);
  EXPECT_EQ(next_poll_seconds(1500, false), std::nullopt);  // the sensor left: polling ends
  EXPECT_EQ(next_poll_seconds(0, true), std::nullopt);      // a later init without polling ends it
}

// A successful init keeps the interval and reads device info; the battery is read only when
// connected, and the poller starts whenever the interval is nonzero, even unconnected. A failed
// init asks for none of these.
TEST(DeviceRules, AfterInitTable) {
  struct Case {
    bool ok, connected;
    std::int64_t interval;
    bool keep, battery, poller, info;
  } cases[] = {
      {true, true, 1000, true, true, true, true},      {true, true, 0, true, true, false, true},
      {true, false, 1000, true, false, true, true},    {true, false, 0, true, false, false, true},
      {false, true, 1000, false, false, false, false},  // a failed init changes nothing
  };
  for (const Case& c : cases) {
    const AfterInit next = after_init(c.ok, c.connected, c.interval);
    EXPECT_EQ(next.keep_interval, c.keep);
    EXPECT_EQ(next.read_battery, c.battery);
    EXPECT_EQ(next.start_poller, c.poller);
    EXPECT_EQ(next.device_info, c.info);
  }
}

// Only texts beginning with exactly "Error" fail, so "Errors" fails too while " Error", "ERROR"
// and "error" pass; the empty text passes.
TEST(DeviceRules, SuccessRule) {
  for (const std::string_view text : {"Error: Not supported", "Error: Unknown error", "Error", "Errors"}) {
    EXPECT_FALSE(parameter_succeeds(text)) << text;
  }
  for (const std::string_view text : {"OK", "", "ERROR: not success", "error: x", " Error", "NTF_EEG|ON"}) {
    EXPECT_TRUE(parameter_succeeds(text)) << text;
  }
  EXPECT_EQ(device_setting_answer(true), "OK");
  EXPECT_EQ(device_setting_answer(false), "Error: Unknown error");
}

// The connection is checked before init, so an unconnected sensor always gets the connect answer;
// nullopt means no refusal.
TEST(DeviceRules, AParameterNeedsAConnectedInitialisedSensor) {
  EXPECT_EQ(parameter_refusal(false, false), "Error: Please connect first");
  EXPECT_EQ(parameter_refusal(false, true), "Error: Please connect first");  // no context: connect comes first
  EXPECT_EQ(parameter_refusal(true, false), "Error: Not initialized");
  EXPECT_EQ(parameter_refusal(true, true), std::nullopt);
}

// Bare FILTER and NTF give listings, and NTF_IMU is Imu whether or not it is in the table; NTF_EEG
// in the table is a single entry. Keys match case-sensitively, so "ntf" is unsupported, as are the
// empty key and sub-keys not in the table.
TEST(DeviceRules, ReadKinds) {
  struct Case {
    std::string_view key;
    bool in_table;
    ReadKind kind;
  } cases[] = {
      {"FILTER", false, ReadKind::FilterListing},
      {"NTF", false, ReadKind::NotifyListing},
      {"NTF_IMU", true, ReadKind::Imu},
      {"NTF_IMU", false, ReadKind::Imu},
      {"NTF_EEG", true, ReadKind::NotifyEntry},
      {"DEBUG_LOG_PATH", false, ReadKind::LogPath},
      {"DEBUG_BLE_DATA_PATH", false, ReadKind::DataLogPath},
      {"NTF_PPG_RAW", false, ReadKind::Unsupported},
      {"FILTER_50HZ", false, ReadKind::Unsupported},
      {"KORDIL_SET_MODE", false, ReadKind::Unsupported},
      {"", false, ReadKind::Unsupported},
      {"ntf", false, ReadKind::Unsupported},
  };
  for (const auto& c : cases) EXPECT_EQ(read_kind(c.key, c.in_table), c.kind) << c.key;
}

// Each key maps to a block, and each block checks the value. Notify and Filter take uppercase ON
// and OFF, refusing "on" and empty; the log paths take any text, even empty. Mode and AppControl
// take only their uppercase words. Bare NTF, FILTER and a key with a trailing space are
// unsupported, with every value refused.
TEST(DeviceRules, SetBlocksAndValues) {
  struct Case {
    std::string_view key, value;
    SetBlock block;
    bool accepted;
  } cases[] = {
      {"NTF_EEG", "ON", SetBlock::Notify, true},
      {"NTF_EEG", "on", SetBlock::Notify, false},
      {"NTF_PPG_RAW", "OFF", SetBlock::Notify, true},
      {"NTF_IMU", "ON", SetBlock::Notify, true},
      {"FILTER_HPF", "OFF", SetBlock::Filter, true},
      {"FILTER_HPF", "", SetBlock::Filter, false},
      {"DEBUG_LOG_PATH", "", SetBlock::LogPath, true},
      {"DEBUG_BLE_DATA_PATH", "x", SetBlock::DataLogPath, true},
      {"KORDIL_SET_MODE", "APP_REMOTE", SetBlock::Mode, true},
      {"KORDIL_SET_MODE", "app_remote", SetBlock::Mode, false},
      {"KORDIL_APP_CONTROL", "STOP", SetBlock::AppControl, true},
      {"KORDIL_APP_CONTROL", "PAUSE", SetBlock::AppControl, false},
      {"NTF", "ON", SetBlock::Unsupported, false},
      {"FILTER", "ON", SetBlock::Unsupported, false},
      {"NTF_MAG_ANGLE ", "ON", SetBlock::Unsupported, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set_block(c.key), c.block) << c.key;
    EXPECT_EQ(value_accepted(set_block(c.key), c.value), c.accepted) << c.key << "=" << c.value;
  }
  // NTF_PPG_RAW is switched through NTF_PPG, while other keys such as NTF_SPO2 stay as they are.
  EXPECT_EQ(notify_target("NTF_PPG_RAW"), "NTF_PPG");
  EXPECT_EQ(notify_target("NTF_SPO2"), "NTF_SPO2");
}

// Without new_emg, EMG and gesture exclude each other: turning one ON while the other is ON
// switches the other OFF. With it, turning EMG OFF while gesture is ON turns gesture OFF, and
// turning gesture ON while EMG is OFF turns EMG ON. Other targets change nothing.
TEST(DeviceRules, EmgGestureTable) {
  struct Case {
    bool new_emg;
    std::string_view target, value, emg, gesture;
    std::optional<std::pair<std::string_view, std::string_view>> change;
  } cases[] = {
      {false, "NTF_GEST", "ON", "ON", "OFF", {{"NTF_EMG", "OFF"}}},
      {false, "NTF_GEST", "ON", "OFF", "OFF", std::nullopt},
      {false, "NTF_EMG", "ON", "OFF", "ON", {{"NTF_GEST", "OFF"}}},
      {false, "NTF_EMG", "OFF", "ON", "ON", std::nullopt},
      {true, "NTF_EMG", "OFF", "ON", "ON", {{"NTF_GEST", "OFF"}}},
      {true, "NTF_GEST", "ON", "OFF", "OFF", {{"NTF_EMG", "ON"}}},
      {true, "NTF_GEST", "ON", "ON", "OFF", std::nullopt},
      {true, "NTF_EMG", "ON", "OFF", "OFF", std::nullopt},
      {true, "NTF_EEG", "OFF", "ON", "ON", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto change = emg_gesture_change(c.new_emg, c.target, c.value, c.emg, c.gesture);
    ASSERT_EQ(change.has_value(), c.change.has_value()) << c.target << "=" << c.value;
    if (change) {
      EXPECT_EQ(std::pair(change->key, change->value), *c.change);
    }
  }
}

TEST(DeviceRules, ImuSummary) {
  // The summary is ON only when all four entries are ON.
  EXPECT_EQ(imu_summary({"ON", "ON", "ON", "ON"}), "ON");
  EXPECT_EQ(imu_summary({"ON", "OFF", "ON", "ON"}), "OFF");
  EXPECT_EQ(imu_summary({"ON", "ON", "", "ON"}), "OFF");  // a missing entry is not ON
}

// With new_emg, an EMG or gesture target takes the function switch whatever the streaming;
// otherwise streaming restarts, an idle sensor with tav set subscribes now, and the rest do
// nothing.
TEST(DeviceRules, NotifyFollowUpTable) {
  struct Case {
    bool new_emg;
    std::string_view target;
    bool streaming, tav;
    NotifyFollowUp follow_up;
  } cases[] = {
      {true, "NTF_EMG", true, true, NotifyFollowUp::FunctionSwitch},
      {true, "NTF_GEST", false, false, NotifyFollowUp::FunctionSwitch},
      {true, "NTF_EEG", true, false, NotifyFollowUp::Restart},
      {false, "NTF_EMG", true, true, NotifyFollowUp::Restart},
      {false, "NTF_EMG", false, true, NotifyFollowUp::SubscribeNow},
      {false, "NTF_EEG", false, false, NotifyFollowUp::Nothing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notify_follow_up(c.new_emg, c.target, c.streaming, c.tav), c.follow_up) << c.target;
  }
}

TEST(DeviceRules, AppControlValues) {
  // Each accepted value sets exactly one of the three flags; only the uppercase words are
  // accepted.
  EXPECT_EQ(app_control_flags("OPEN"), (std::array{true, false, false}));
  EXPECT_EQ(app_control_flags("CLOSE"), (std::array{false, true, false}));
  EXPECT_EQ(app_control_flags("STOP"), (std::array{false, false, true}));
  EXPECT_EQ(app_control_flags("open"), std::nullopt);
}

TEST(DeviceRules, Listing) {
  // Pairs are sorted by key and joined as key|value with single bars and no trailing bar, and no
  // pairs give the empty text.
  EXPECT_EQ(listing({{"FILTER_LPF", "ON"}, {"FILTER_50HZ", "ON"}, {"FILTER_HPF", "ON"}, {"FILTER_60HZ", "OFF"}}),
            "FILTER_50HZ|ON|FILTER_60HZ|OFF|FILTER_HPF|ON|FILTER_LPF|ON");
  EXPECT_EQ(listing({}), "");
  EXPECT_EQ(listing({{"b", "1"}, {"B", "2"}, {"\xC3\xA9", "3"}}), "B|2|b|1|\xC3\xA9|3");  // by character code
}

}  // namespace
