#include "core/profile/commands.hpp"

#include <gtest/gtest.h>

#include <set>
#include <variant>

namespace {

using namespace sensor::core::profile;

// A profile's command is for its sensor: the worker runs it on the sensor's
// command loop, or, for the connect that makes that loop and the worker's own
// log path, in the dispatcher. Each kind is sent by one command only.
TEST(ProfileCommands, EachCommandIsOneTheWorkerRunsForASensorOnce) {
  namespace worker = sensor::core::worker;
  std::set<worker::CommandKind> kinds;
  for (const Command command : kEveryCommand) {
    const worker::CommandKind kind = worker_kind(command);
    const CommandContents contents = command_of(command);
    EXPECT_TRUE(worker::is_device_command(kind) || kind == worker::CommandKind::Connect ||
                kind == worker::CommandKind::SetLogPath)
        << contents.type << " is a profile Command, but the worker runs it for no sensor";
    EXPECT_TRUE(kinds.insert(kind).second) << contents.type << " is sent by two profile Commands";
    EXPECT_TRUE(contents.fields.empty());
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
