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

namespace sensor::core::profile {

enum class Command {
  Connect,
  Disconnect,
  Init,
  GetBattery,
  StartStream,
  StopStream,
  SetParam,
  GetParam,
  AppControl,
  Mode,
  SetLogPath
};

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
