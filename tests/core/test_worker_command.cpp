// A worker command read into its typed form: which kind it is and what the
// dispatcher decides from its fields alone.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/worker/command.hpp"

namespace {

using namespace sensor::core::worker;

Command parsed(std::optional<std::string_view> type, PeriodField period = {}) { return parse_command({type, period}); }

TEST(WorkerCommand, EachTypeGivesItsCommand) {
  EXPECT_TRUE(std::holds_alternative<Terminate>(parsed("terminate")));
  EXPECT_TRUE(std::holds_alternative<SetLogPath>(parsed("set_log_path")));
  EXPECT_TRUE(std::holds_alternative<Connect>(parsed("connect")));
  EXPECT_TRUE(std::holds_alternative<ReplayBin>(parsed("replay_bin")));
  EXPECT_FALSE(std::get<ReplayControl>(parsed("pause_replay_bin")).stop);
  EXPECT_TRUE(std::get<ReplayControl>(parsed("stop_replay_bin")).stop);
  EXPECT_TRUE(std::get<Scan>(parsed("scan_once")).once);
  EXPECT_FALSE(std::get<Scan>(parsed("start_scan")).once);
  EXPECT_TRUE(std::holds_alternative<StopScan>(parsed("stop_scan")));
}

TEST(WorkerCommand, UnknownTypesAreIgnored) {
  for (const std::optional<std::string_view> type :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""),
        std::optional<std::string_view>("Connect")}) {
    EXPECT_TRUE(std::holds_alternative<Ignored>(parsed(type))) << type.value_or("<no text>");
  }
}

TEST(WorkerCommand, DeviceCommandsKeepTheirTypeForLogLines) {
  const char* device[] = {"disconnect", "init",      "start_notification",     "stop_notification", "get_battery",
                          "get_param",  "set_param", "set_kordil_app_control", "set_kordil_mode"};
  for (const char* type : device) {
    const Command typed = parsed(type);
    const auto* command = std::get_if<DeviceCommand>(&typed);
    ASSERT_NE(command, nullptr) << type;
    EXPECT_EQ(command->kind, command_kind(type));
    EXPECT_EQ(command->type, type);
  }
}

// A command that the list and the dispatcher route apart goes unanswered, or
// to the sensor's loop without a handler.
TEST(WorkerCommand, ExactlyTheListsDeviceCommandsGoToTheSensorsLoop) {
  for (const CommandEntry& entry : kCommands) {
    EXPECT_EQ(std::holds_alternative<DeviceCommand>(parsed(entry.type)), is_device_command(entry.kind)) << entry.type;
  }
}

TEST(WorkerCommand, AScanCarriesItsCheckedPeriod) {
  using Form = PeriodField::Form;
  struct Case {
    const char* type;
    PeriodField period;
    std::optional<std::int64_t> expected;
    const char* refusal;
  } cases[] = {
      {"scan_once", {Form::Absent}, kDefaultScanPeriodMs, "scan_once failed: invalid period"},
      {"start_scan", {Form::Integer, 1500}, 1500, "start_scan failed: invalid period"},
      {"scan_once", {Form::Real, 0, 2.5}, 2, "scan_once failed: invalid period"},
      {"start_scan", {Form::Other}, std::nullopt, "start_scan failed: invalid period"},
  };
  for (const Case& c : cases) {
    const Scan scan = std::get<Scan>(parsed(c.type, c.period));
    EXPECT_EQ(scan.period_ms, c.expected) << c.type;
    EXPECT_EQ(invalid_period_text(scan), c.refusal);
  }
}

}  // namespace
