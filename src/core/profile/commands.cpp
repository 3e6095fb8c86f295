#include "core/profile/commands.hpp"

#include "core/worker/protocol.hpp"

namespace sensor::core::profile {

namespace {

using worker::CommandKind;

// The worker's kind of each command, whose "type" the worker's list holds.
CommandKind worker_kind(Command command) {
  switch (command) {
    case Command::Connect: return CommandKind::Connect;
    case Command::Disconnect: return CommandKind::Disconnect;
    case Command::Init: return CommandKind::Init;
    case Command::GetBattery: return CommandKind::GetBattery;
    case Command::StartStream: return CommandKind::StartNotification;
    case Command::StopStream: return CommandKind::StopNotification;
    case Command::SetParam: return CommandKind::SetParam;
    case Command::GetParam: return CommandKind::GetParam;
    case Command::AppControl: return CommandKind::SetKordilAppControl;
    case Command::Mode: return CommandKind::SetKordilMode;
    case Command::SetLogPath: return CommandKind::SetLogPath;
  }
  return CommandKind::Unknown;
}

}  // namespace

std::string_view command_type(Command command) { return worker::command_type(worker_kind(command)); }

CommandContents command_of(Command command) { return {command_type(command), {}}; }

CommandContents start_stream_command(const StreamArming& arming) {
  return {command_type(Command::StartStream), {{"stream", arming.epoch}}};
}

CommandContents app_control_command(bool open, bool close, bool stop) {
  return {command_type(Command::AppControl), {{"open", open}, {"close", close}, {"stop", stop}}};
}

}  // namespace sensor::core::profile
