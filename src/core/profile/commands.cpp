/*
 * Builds a profile's commands as a type plus fields. Each type is the worker's name for the
 * command's kind.
 */
#include "core/profile/commands.hpp"

namespace sensor::core::profile {

std::string_view command_type(Command command) { return worker::command_type(worker_kind(command)); }

CommandContents command_of(Command command) { return {command_type(command), {}}; }

CommandContents start_stream_command(const StreamArming& arming) {
  // The stream's epoch goes along, so the worker can tag that stream's records with it.
  return {command_type(Command::StartStream), {{"stream", arming.epoch}}};
}

CommandContents app_control_command(bool open, bool close, bool stop) {
  return {command_type(Command::AppControl), {{"open", open}, {"close", close}, {"stop", stop}}};
}

}  // namespace sensor::core::profile
