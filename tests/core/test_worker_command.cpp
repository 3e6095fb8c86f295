// A worker command read into its typed form: which kind it is and what the
// dispatcher decides from its fields alone.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/worker/command.hpp"

namespace {

using namespace sensor::core::worker;

Command parsed(std::optional<std::string_view> type, PeriodField period = {}) { return parse_command({type, period}); }

// What the dispatcher must read a command of `kind` as. No default: a kind of
// the worker's list without its expectation here does not build.
#define SENSOR_WORKER_NOT_DEVICE(kind, type)
#define SENSOR_WORKER_DEVICE_CASE(kind, type, method) case CommandKind::kind:
bool reads_as_its_kind(CommandKind kind, const Command& typed) {
  switch (kind) {
    // Run on the sensor's loop, named in log lines by its type.
    SENSOR_WORKER_COMMANDS(SENSOR_WORKER_NOT_DEVICE, SENSOR_WORKER_DEVICE_CASE) {
      const auto* command = std::get_if<DeviceCommand>(&typed);
      return command != nullptr && command->kind == kind && command->type == command_type(kind);
    }
    case CommandKind::Unknown: return std::holds_alternative<Ignored>(typed);
    case CommandKind::ScanOnce: return std::holds_alternative<Scan>(typed) && std::get<Scan>(typed).once;
    case CommandKind::StartScan: return std::holds_alternative<Scan>(typed) && !std::get<Scan>(typed).once;
    case CommandKind::StopScan: return std::holds_alternative<StopScan>(typed);
    case CommandKind::Terminate: return std::holds_alternative<Terminate>(typed);
    case CommandKind::SetLogPath: return std::holds_alternative<SetLogPath>(typed);
    case CommandKind::Connect: return std::holds_alternative<Connect>(typed);
    case CommandKind::ReplayBin: return std::holds_alternative<ReplayBin>(typed);
    case CommandKind::PauseReplay:
      return std::holds_alternative<ReplayControl>(typed) && !std::get<ReplayControl>(typed).stop;
    case CommandKind::StopReplay:
      return std::holds_alternative<ReplayControl>(typed) && std::get<ReplayControl>(typed).stop;
  }
  return false;
}
#undef SENSOR_WORKER_NOT_DEVICE
#undef SENSOR_WORKER_DEVICE_CASE

// Every row of the list, the device commands among them, read by its type.
TEST(WorkerCommand, EachTypeOfTheListGivesItsCommand) {
  for (const CommandEntry& entry : kCommands) {
    EXPECT_TRUE(reads_as_its_kind(entry.kind, parsed(entry.type))) << entry.type << " reads as another command";
  }
}

TEST(WorkerCommand, UnknownTypesAreIgnored) {
  for (const std::optional<std::string_view> type :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""),
        std::optional<std::string_view>("Connect")}) {
    EXPECT_TRUE(std::holds_alternative<Ignored>(parsed(type))) << type.value_or("<no text>");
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
