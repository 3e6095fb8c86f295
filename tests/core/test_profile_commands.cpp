#include "core/profile/commands.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace {

using namespace sensor::core::profile;

TEST(ProfileCommands, EachCommandCarriesTheTypeTheWorkerReads) {
  const std::pair<Command, std::string_view> types[] = {
      {Command::Connect, "connect"},
      {Command::Disconnect, "disconnect"},
      {Command::Init, "init"},
      {Command::GetBattery, "get_battery"},
      {Command::StartStream, "start_notification"},
      {Command::StopStream, "stop_notification"},
      {Command::SetParam, "set_param"},
      {Command::GetParam, "get_param"},
      {Command::AppControl, "set_kordil_app_control"},
      {Command::Mode, "set_kordil_mode"},
      {Command::SetLogPath, "set_log_path"},
  };
  for (const auto& [command, type] : types) {
    EXPECT_EQ(command_of(command).type, type);
    EXPECT_TRUE(command_of(command).fields.empty());
  }
}

TEST(ProfileCommands, FieldsComputedFromTheProfilesState) {
  Switches switches;
  switches.arm_stream();
  const StreamArming arming = switches.arm_stream();
  const CommandContents start = start_stream_command(arming);
  ASSERT_EQ(start.fields.size(), 1u);
  EXPECT_EQ(start.fields[0].first, "stream");
  EXPECT_EQ(std::get<std::uint64_t>(start.fields[0].second), arming.epoch);

  const CommandContents control = app_control_command(true, false, true);
  EXPECT_EQ(control.type, "set_kordil_app_control");
  ASSERT_EQ(control.fields.size(), 3u);
  EXPECT_EQ(control.fields[0], (std::pair<std::string_view, FieldValue>{"open", true}));
  EXPECT_EQ(control.fields[1], (std::pair<std::string_view, FieldValue>{"close", false}));
  EXPECT_EQ(control.fields[2], (std::pair<std::string_view, FieldValue>{"stop", true}));
}

}  // namespace
