/*
 * Turns the outcomes of replay and control commands into verdicts and the text lines that report
 * them. The judging functions map answered flags and results onto enums. The line builders format
 * each enum case or count together with the MAC and the time bound, using that text exactly as
 * given.
 */
#include "core/controller/replay_answer.hpp"

namespace sensor::core::controller {

ReplayEnd judge_replay(bool answered, bool success, double waited, double wait) {
  // With no answer, a wait that ran its full length (600 of 600 s) means the replay may still be
  // running. No answer before then means the worker gave none.
  if (!answered) return waited < wait ? ReplayEnd::NoAnswer : ReplayEnd::StillRunning;
  return success ? ReplayEnd::Finished : ReplayEnd::Failed;
}

std::string replay_end_line(ReplayEnd end, std::string_view result, std::string_view wait_text) {
  switch (end) {
    case ReplayEnd::NoAnswer: return "replayBinFile failed: the BLE worker gave no answer";
    case ReplayEnd::StillRunning:
      return "replayBinFile: no result within timeout=" + std::string(wait_text) + "s, replay may still be running";
    case ReplayEnd::Failed: return "replayBinFile failed: " + std::string(result);
    case ReplayEnd::Finished: return "replayBinFile finished: " + std::string(result);
  }
  // Reached only for a value outside the enum's cases.
  return {};
}

std::optional<std::uint64_t> reported_records(std::optional<std::int64_t> reported) {
  // A count of zero or below is treated the same as no report.
  if (!reported || *reported <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(*reported);
}

std::string drain_shortfall_line(std::uint64_t seen, std::uint64_t sent, std::string_view mac, RecordsWaitEnd why,
                                 std::string_view bound_text) {
  // Quiet means the records stopped coming for the bound; the other end is the overall time-out.
  // For example: "replayBinFile: 3 of 10 records of AA arrived within timeout=5s; the rest reach
  // no callback".
  const std::string ended = why == RecordsWaitEnd::Quiet ? ", then none for " + std::string(bound_text) + "s"
                                                         : " within timeout=" + std::string(bound_text) + "s";
  return "replayBinFile: " + std::to_string(seen) + " of " + std::to_string(sent) + " records of " + std::string(mac) +
         " arrived" + ended + "; the rest reach no callback";
}

std::string replay_dropped_line(std::uint64_t dropped, std::string_view mac) {
  return "replayBinFile: " + std::to_string(dropped) + " records of " + std::string(mac) +
         " were dropped: the replay's end gave up on them once nothing moved";
}

std::optional<std::string> recording_owner_error(bool has_config, std::optional<std::string_view> mac,
                                                 std::string_view path) {
  if (!has_config) return "replayBinFile: no config record in " + std::string(path);
  // Checked after the configuration, so a recording with neither a configuration nor a MAC reports
  // the missing configuration.
  if (!mac || mac->empty()) return "replayBinFile: config record missing device_mac";
  return std::nullopt;
}

std::optional<std::string> given_standing_warning(GivenStanding standing, std::string_view mac) {
  switch (standing) {
    case GivenStanding::Registered: return std::nullopt;
    case GivenStanding::RegistryFull:
      return "replayBinFile: too many sensors to register " + std::string(mac) +
             "; the replay's records reach no profile";
    case GivenStanding::OtherRegistered:
      return "replayBinFile: another profile is registered under " + std::string(mac) +
             "; the replay's records go to that one";
  }
  return std::nullopt;
}

std::string stop_cut_line(std::string_view mac, std::string_view bound_text) {
  return "stopBinReplay: the replay of " + std::string(mac) + " had not handed on its last records within " +
         std::string(bound_text) + "s; those still on their way reach no callback";
}

ControlAnswer control_answer(bool answered, bool has_result) {
  if (!answered) return ControlAnswer::Timeout;
  // An answer without a result counts as an unknown error, not a time-out.
  return has_result ? ControlAnswer::Result : ControlAnswer::UnknownError;
}

std::string_view control_error_text(ControlAnswer answer) {
  switch (answer) {
    case ControlAnswer::NoSensor: return "Error: no sensor";
    case ControlAnswer::HostNotStarted: return "Error: BLE host not started";
    case ControlAnswer::Timeout: return "Error: Timeout";
    case ControlAnswer::UnknownError: return "Error: Unknown error";
    // A result has no error text, so an empty view is returned.
    case ControlAnswer::Result: return {};
  }
  return {};
}

}  // namespace sensor::core::controller
