// The worker's reading of its protocol: command kinds, message routes, and
// the scan period's checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/profile/commands.hpp"
#include "core/worker/protocol.hpp"

namespace {

using namespace sensor::core::worker;

// A device command goes by "device_mac" to a sensor's command loop: one that
// no profile sends is a row that the profiles' list lacks.
TEST(WorkerProtocol, EachDeviceCommandIsOneAProfileSends) {
  namespace profile = sensor::core::profile;
  // Each kind in kDeviceCommands must be the worker_kind of at least one command in
  // profile::kEveryCommand, so an empty profile list would fail every device command.
  for (const CommandKind kind : kDeviceCommands) {
    const bool sent = std::ranges::any_of(
        profile::kEveryCommand, [&](profile::Command command) { return profile::worker_kind(command) == kind; });
    EXPECT_TRUE(sent) << command_type(kind) << " is a device command, but no profile Command sends it "
                      << "(SENSOR_PROFILE_COMMANDS, core/profile/commands.hpp)";
  }
}

// Checks the list in both directions: each row's type appears only once, command_kind and
// command_type invert each other on it, and a row has a handler exactly when its kind is a device
// command and the row is marked device.
TEST(WorkerProtocol, EachRowOfTheListGivesItsKindTypeAndRoute) {
  std::set<std::string_view> types, handlers;
  for (const CommandEntry& entry : kCommands) {
    // std::set::insert gives false in .second for a value already held, so a repeated type fails
    // here.
    EXPECT_TRUE(types.insert(entry.type).second) << "a second row of " << entry.type;
    EXPECT_EQ(command_kind(entry.type), entry.kind) << entry.type;
    EXPECT_EQ(command_type(entry.kind), entry.type);
    EXPECT_EQ(is_device_command(entry.kind), entry.handler != nullptr) << entry.type;
    EXPECT_EQ(entry.device, entry.handler != nullptr) << entry.type;
    if (entry.handler) {
      EXPECT_TRUE(handlers.insert(entry.handler).second) << "a second handler " << entry.handler;
    }
  }
  // Only distinct handler names were inserted, so this count equals kDeviceCommandCount only when
  // every device command has a handler of its own.
  EXPECT_EQ(handlers.size(), kDeviceCommandCount);
  // device_index gives each device kind its position in kDeviceCommands, so the table order and
  // the index agree.
  for (std::size_t i = 0; i < kDeviceCommands.size(); ++i) EXPECT_EQ(device_index(kDeviceCommands[i]), i);
  // Unknown has the empty type, is no device command, and its index tests false.
  EXPECT_EQ(command_type(CommandKind::Unknown), "");
  EXPECT_FALSE(is_device_command(CommandKind::Unknown));
  EXPECT_FALSE(device_index(CommandKind::Unknown));
}

// A module's table of device handlers is asserted against the list when it is built.
TEST(WorkerProtocol, AHandlerTableMustHoldEachDeviceCommandOnceInTheListsOrder) {
  // A row needs only a kind for matches_device_commands, so the test builds its tables from this
  // one-field shape.
  struct Row {
    CommandKind kind;
  };
  // The one valid table: one row for each device command, in the list's order.
  const std::vector<Row> whole = [] {
    std::vector<Row> rows;
    for (CommandKind kind : kDeviceCommands) rows.push_back({kind});
    return rows;
  }();
  // Copies the valid table and applies a single edit, so each case below differs from it by
  // exactly one slip.
  const auto changed = [&](auto change) {
    std::vector<Row> rows = whole;
    change(rows);
    return rows;
  };
  EXPECT_TRUE(matches_device_commands(whole));
  struct Case {
    const char* slip;
    std::vector<Row> rows;
  } cases[] = {
      {"the last command without handler", changed([](auto& rows) { rows.pop_back(); })},
      {"a command inside the list without handler", changed([](auto& rows) { rows.erase(rows.begin() + 1); })},
      {"a handler of a kind that is no device command",
       changed([](auto& rows) { rows.push_back({CommandKind::Connect}); })},
      {"a handler of an unknown kind", changed([](auto& rows) { rows.push_back({CommandKind::Unknown}); })},
      {"one command's handler twice, another's missing", changed([](auto& rows) { rows[1] = rows[0]; })},
      {"two handlers swapped", changed([](auto& rows) { std::swap(rows[0], rows.back()); })},
      {"no handlers", {}},
  };
  // Every slip, including the empty table, must be refused.
  for (const Case& c : cases) EXPECT_FALSE(matches_device_commands(c.rows)) << c.slip;
}

// Lookup is exact: a different case, a trailing space, the empty string and the literal "unknown"
// all give Unknown.
TEST(WorkerProtocol, OnlyExactTypesAreKnown) {
  for (const char* type : {"", "Terminate", "terminate ", "unknown"}) {
    EXPECT_EQ(command_kind(type), CommandKind::Unknown) << type;
  }
  // The 13 bytes are "get_battery", a NUL and 'x'; a lookup that stopped at the NUL would match
  // get_battery, so the whole length must be compared.
  EXPECT_EQ(command_kind(std::string_view("get_battery\0x", 13)), CommandKind::Unknown);
}

// Only "drovik" takes the Records lane, and only drovik, devices, scan_once_result and error may
// be dropped; any other type, a capitalised "Drovik" included, goes to Results and is kept.
TEST(WorkerProtocol, RoutesOfMessageKinds) {
  struct Case {
    const char* type;
    Lane lane;
    bool droppable;
  } cases[] = {
      {"drovik", Lane::Records, true},           {"devices", Lane::Results, true},
      {"scan_once_result", Lane::Results, true}, {"error", Lane::Results, true},
      {"command_result", Lane::Results, false},  {"state_changed", Lane::Results, false},
      {"power_changed", Lane::Results, false},   {"backend_info", Lane::Results, false},
      {"anything else", Lane::Results, false},   {"Drovik", Lane::Results, false},
  };
  for (const Case& c : cases) {
    const Route route = message_route(c.type);
    EXPECT_EQ(route.lane, c.lane) << c.type;
    EXPECT_EQ(route.droppable, c.droppable) << c.type;
  }
}

// Absent gives the default 5000; an integer below 0 becomes 0 and one past kLongestScanPeriodMs
// becomes that bound; a real 2500.9 gives 2500, -0.5 gives 0 and 1e300 gives the bound; NaN,
// either infinity and Form::Other give no period.
TEST(WorkerProtocol, ScanPeriods) {
  using Form = PeriodField::Form;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    PeriodField field;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {{Form::Absent, 0, 0.0}, 5000},
      {{Form::Integer, 1234, 0.0}, 1234},
      {{Form::Integer, 0, 0.0}, 0},
      {{Form::Integer, -5, 0.0}, 0},
      {{Form::Integer, std::numeric_limits<std::int64_t>::max(), 0.0}, kLongestScanPeriodMs},
      {{Form::Real, 0, 2500.9}, 2500},
      {{Form::Real, 0, -0.5}, 0},
      {{Form::Real, 0, 1e300}, kLongestScanPeriodMs},
      {{Form::Real, 0, std::nan("")}, std::nullopt},
      {{Form::Real, 0, kInf}, std::nullopt},
      {{Form::Real, 0, -kInf}, std::nullopt},
      {{Form::Other, 0, 0.0}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(scan_period_ms(c.field), c.expected);
}

}  // namespace
