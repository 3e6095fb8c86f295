// What the worker's commands answer and log, apart from their maps and
// calls: the dispatcher's refusals and limits, the device commands' answers
// and failure lines, a scan's messages and a dongle's log lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sensor::core::worker {

// ------------------------------------------------------------------ dispatcher

inline constexpr std::string_view kDeviceNotConnected = "Device not connected";  // no command loop for the MAC
inline constexpr std::string_view kCommandTimeout = "Timeout";                   // past COMMAND_TIMEOUT

enum class DispatchEvent { TimedOut, Failed };
// The dispatcher's log line about the command of kind `type`.
std::string dispatch_log(DispatchEvent event, std::string_view type);

// The failure of a command without a field it needs: "Command without \"device_mac\"".
std::string missing_field_text(std::string_view field);

// The answer to "pause_replay_bin" or "stop_replay_bin": success exactly while a replay runs.
std::string_view replay_control_answer(bool running);
// A stop answers once its replay has ended and answered, so that the sensor's next replay is taken. Its replay
// ends within a reading slice and the bounded end of its data loop, which this bound covers.
inline constexpr std::chrono::seconds kReplayEndWait{8};
inline constexpr std::chrono::milliseconds kReplayEndPoll{10};
// The answer of a stop whose replay had not ended within kReplayEndWait.
inline constexpr std::string_view kReplayStillEnding = "Error: replay still ending after 8 s";

// ------------------------------------------------------------------ device commands

inline constexpr std::string_view kNotConnected = "Not connected";      // init, mode, app control
inline constexpr std::string_view kStreamNotReady = "Not initialized";  // start and stop of a stream
inline constexpr std::int64_t kBatteryUnread = -1;                      // a battery read that failed
inline constexpr std::string_view kInitRunning = "another init of the sensor is still running";  // init refused

// The log line of the handler `handler` (its method name) that failed for the sensor `mac`.
std::string handler_failure_log(std::string_view handler, std::string_view mac);
// A failed answer's "error": why it failed, for the application, which sees no trace. `text` is the
// failure's own, `type` the type of the failure at the root of its causes.
std::string failure_reason(std::string_view text, std::string_view type);
inline constexpr std::string_view kBatteryRefreshFailed = "Battery refresh failed: ";

// Whether a start or a stop of a stream is refused with kStreamNotReady: the
// sensor has no data context, or a start comes before its init.
bool stream_refused(bool start, bool has_context, bool initialised);

// Whether a stop's answer carries its stream's tag and record count: only a stream that was named.
bool stop_reports_records(bool stop, const std::optional<std::uint64_t>& tag);

// ------------------------------------------------------------------ scans

// The message that answers a scan, and the field that carries its records.
std::string_view scan_answer_kind(bool once);
// The text of a failed scan.
std::string scan_failure_text(bool once, std::string_view failure);
// A scan without a free dongle: logged always, and answered with this failure to a scan that gave its id (one-shot
// or periodic), whose caller waits for an answer.
inline constexpr std::string_view kScanWithoutDongle = "Scan ignored: no free dongle (all in use)";
inline constexpr std::string_view kNoFreeDongle = "no free dongle (all in use)";
// A scan's period in seconds, as the discovery takes it.
double scan_seconds(std::int64_t period_ms);
// The failure of a discovery that overran its bound.
std::string discovery_overrun_text(double bound_seconds);

// The log lines of a dongle given to or taken back from a sensor.
std::string dongle_log(bool assigned, std::string_view spec, std::string_view mac);
// Why a connect found no free dongle: `claimed` of the `dongles` are held, `connected` of them by sensors, the
// rest by scans.
std::string dongle_shortage(std::size_t dongles, std::size_t claimed, std::size_t connected);

}  // namespace sensor::core::worker
