// What the controller makes of the worker's answers about a replay: how the
// replay ended for its caller and the line that says so, how many of its
// records to wait for, and the answer of a pause, resume or stop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sensor::core::controller {

enum class ReplayEnd {
  NoAnswer,      // the proxy gave up before the wait was over: the worker cannot answer at all (error; None)
  StillRunning,  // no answer within the wait: the replay may still run (warning; the profile)
  Failed,        // the worker refused or failed it (error; None)
  Finished,      // (the controller's line; the profile)
};

// `answered`: the reply was not empty; `success` its flag. Times in seconds.
ReplayEnd judge_replay(bool answered, bool success, double waited, double wait);
// Whether the caller gets the profile back.
inline bool replay_returns_profile(ReplayEnd end) {
  return end == ReplayEnd::StillRunning || end == ReplayEnd::Finished;
}
// The line of `end`: `result` is the answer's result as text, `wait_text` the wait as Python writes a float.
std::string replay_end_line(ReplayEnd end, std::string_view result, std::string_view wait_text);

// A count of records that the answer reports: the records to wait for after it ("records"), or those the
// replay's end dropped ("dropped"); none when it reports no whole number, or nothing to wait for or count.
std::optional<std::uint64_t> reported_records(std::optional<std::int64_t> reported);
// What ended a replay call's wait for its records before they all arrived: none came for the quiet bound, or the
// call's own time-out passed.
enum class RecordsWaitEnd { Quiet, TimedOut };
// The warning when only `seen` of `sent` records of `mac` arrived before `why` ended the wait (`bound_text`: its
// seconds, as Python writes a float).
std::string drain_shortfall_line(std::uint64_t seen, std::uint64_t sent, std::string_view mac, RecordsWaitEnd why,
                                 std::string_view bound_text);
// The warning of the `dropped` records of `mac` that the replay's end dropped in the worker once nothing had moved
// for its drain bound.
std::string replay_dropped_line(std::uint64_t dropped, std::string_view mac);

// Why a recording replayed without a given sensor finds no profile: none when its configuration names a MAC
// (`has_config`: it has one; `mac`: its "device_mac" when that is text).
std::optional<std::string> recording_owner_error(bool has_config, std::optional<std::string_view> mac,
                                                 std::string_view path);

// How a given sensor stands in the registry under its MAC once offered: it receives the replay's records only
// when it is the one registered there.
enum class GivenStanding { Registered, RegistryFull, OtherRegistered };
inline GivenStanding given_standing(bool registered, bool is_given) {
  if (!registered) return GivenStanding::RegistryFull;
  return is_given ? GivenStanding::Registered : GivenStanding::OtherRegistered;
}
// The warning of a given sensor that does not receive its records.
std::optional<std::string> given_standing_warning(GivenStanding standing, std::string_view mac);

// A pause, resume or stop: the error it answers with, or the answer's own result.
enum class ControlAnswer { NoSensor, HostNotStarted, Timeout, UnknownError, Result };
ControlAnswer control_answer(bool answered, bool has_result);
// The text of an error answer; empty for Result.
std::string_view control_error_text(ControlAnswer answer);
// The worker's answer to a pause, resume or stop that took; a stop's comes once its replay ended.
inline constexpr std::string_view kControlTook = "OK";
// The warning of a stop of `mac` whose replay call still waited for records when the stop's bound (`bound_text`
// seconds) was nearly over: it waits no more, and the records still on their way reach no callback.
std::string stop_cut_line(std::string_view mac, std::string_view bound_text);

}  // namespace sensor::core::controller
