#include "core/profile/commands.hpp"

namespace sensor::core::profile {

std::string_view command_type(Command command) {
  switch (command) {
    case Command::Connect: return "connect";
    case Command::Disconnect: return "disconnect";
    case Command::Init: return "init";
    case Command::GetBattery: return "get_battery";
    case Command::StartStream: return "start_notification";
    case Command::StopStream: return "stop_notification";
    case Command::SetParam: return "set_param";
    case Command::GetParam: return "get_param";
    case Command::AppControl: return "set_kordil_app_control";
    case Command::Mode: return "set_kordil_mode";
    case Command::SetLogPath: return "set_log_path";
  }
  return {};
}

CommandContents command_of(Command command) { return {command_type(command), {}}; }

CommandContents start_stream_command(const StreamArming& arming) {
  return {command_type(Command::StartStream), {{"stream", arming.epoch}}};
}

CommandContents app_control_command(bool open, bool close, bool stop) {
  return {command_type(Command::AppControl), {{"open", open}, {"close", close}, {"stop", stop}}};
}

}  // namespace sensor::core::profile
