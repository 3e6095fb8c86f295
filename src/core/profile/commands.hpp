// The commands a profile sends to the worker for its sensor: each one's
// "type", taken from the worker's list of commands (core/worker/protocol.hpp),
// and the fields computed from the profile's own state. Fields that carry a
// caller's values as given (a key, a sample count, an address) are added by
// the module.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/profile/switches.hpp"
#include "core/worker/protocol.hpp"

namespace sensor::core::profile {

// Every command a profile sends, one row each: its Command and the kind of the
// worker's list whose "type" it carries.
#define SENSOR_PROFILE_COMMANDS(COMMAND)   \
  COMMAND(Connect, Connect)                \
  COMMAND(Disconnect, Disconnect)          \
  COMMAND(Init, Init)                      \
  COMMAND(GetBattery, GetBattery)          \
  COMMAND(StartStream, StartNotification)  \
  COMMAND(StopStream, StopNotification)    \
  COMMAND(SetParam, SetParam)              \
  COMMAND(GetParam, GetParam)              \
  COMMAND(AppControl, SetKordilAppControl) \
  COMMAND(Mode, SetKordilMode)             \
  COMMAND(SetLogPath, SetLogPath)

#define SENSOR_PROFILE_COMMAND_ENUMERATOR(command, kind) command,
#define SENSOR_PROFILE_COMMAND_VALUE(command, kind) Command::command,
#define SENSOR_PROFILE_COMMAND_KIND(command, kind) \
  case Command::command: return worker::CommandKind::kind;

enum class Command { SENSOR_PROFILE_COMMANDS(SENSOR_PROFILE_COMMAND_ENUMERATOR) };

// Every command, in the rows' order.
inline constexpr Command kEveryCommand[] = {SENSOR_PROFILE_COMMANDS(SENSOR_PROFILE_COMMAND_VALUE)};

// The worker's kind of a command.
constexpr worker::CommandKind worker_kind(Command command) {
  switch (command) { SENSOR_PROFILE_COMMANDS(SENSOR_PROFILE_COMMAND_KIND) }
  return worker::CommandKind::Unknown;  // a value that is no command
}

#undef SENSOR_PROFILE_COMMAND_ENUMERATOR
#undef SENSOR_PROFILE_COMMAND_VALUE
#undef SENSOR_PROFILE_COMMAND_KIND

std::string_view command_type(Command command);

using FieldValue = std::variant<bool, std::uint64_t>;

struct CommandContents {
  std::string_view type;
  std::vector<std::pair<std::string_view, FieldValue>> fields;
};

// The command with its type alone.
CommandContents command_of(Command command);
// A start tags its stream with the epoch it armed; the worker tags the stream's records with it.
CommandContents start_stream_command(const StreamArming& arming);
// The app control's three switches, as booleans whatever the caller passed.
CommandContents app_control_command(bool open, bool close, bool stop);

}  // namespace sensor::core::profile
