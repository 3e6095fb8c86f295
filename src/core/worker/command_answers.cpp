/*
 * Fixed texts and small decisions behind the worker's answers and log lines; each function maps
 * its arguments to a string or a flag and keeps no state.
 */
#include "core/worker/command_answers.hpp"

#include "core/seconds_text.hpp"

namespace sensor::core::worker {

std::string dispatch_log(DispatchEvent event, std::string_view type) {
  // Example: TimedOut with the type "start" gives "_handle_command timeout: start".
  return (event == DispatchEvent::TimedOut ? "_handle_command timeout: " : "_handle_command failed: ") +
         std::string(type);
}

std::string missing_field_text(std::string_view field) { return "Command without \"" + std::string(field) + "\""; }

std::string_view replay_control_answer(bool running) { return running ? "OK" : "Error: no replay running"; }

std::string handler_failure_log(std::string_view handler, std::string_view mac) {
  return std::string(handler) + " failed: " + std::string(mac);
}

std::string failure_reason(std::string_view text, std::string_view type) {
  // An empty text leaves only the type; "lost link" with "OSError" gives "lost link (OSError)".
  if (text.empty()) return std::string(type);
  return std::string(text) + " (" + std::string(type) + ")";
}

// A stop is refused only without a context; a start also needs the init. With a context but no
// init, a start is refused and a stop goes on.
bool stream_refused(bool start, bool has_context, bool initialised) { return !has_context || (start && !initialised); }

// A start never reports records, and neither does a stop without a tag.
bool stop_reports_records(bool stop, const std::optional<std::uint64_t>& tag) { return stop && tag.has_value(); }

std::string_view scan_answer_kind(bool once) { return once ? "scan_once_result" : "devices"; }

std::string scan_failure_text(bool once, std::string_view failure) {
  return std::string(once ? "scan_once" : "start_scan") + " failed: " + std::string(failure);
}

// Example: 2500 ms becomes 2.5 s.
double scan_seconds(std::int64_t period_ms) { return static_cast<double>(period_ms) / 1000.0; }

std::string discovery_overrun_text(double bound_seconds) {
  return "the discovery did not end within " + seconds_short_text(bound_seconds) + " s";
}

std::string dongle_log(bool assigned, std::string_view spec, std::string_view mac) {
  return (assigned ? "Assign dongle " : "Release dongle ") + std::string(spec) + (assigned ? " to " : " from ") +
         std::string(mac);
}

std::string dongle_shortage(std::size_t dongles, std::size_t claimed, std::size_t connected) {
  // Scans hold whatever is claimed beyond the connections; the clamp at zero keeps a connected
  // count above claimed from wrapping the unsigned difference.
  const std::size_t by_scans = claimed > connected ? claimed - connected : 0;
  const auto counted = [](std::size_t count, std::string_view what) {
    // The plural follows the count: 1 gives "1 scan", while 0 and 2 give "0 scans" and "2 scans".
    return std::to_string(count) + " " + std::string(what) + (count == 1 ? "" : "s");
  };
  // Example: 2 dongles, 2 claimed and 1 connected give "No free BLE dongle: 2 of 2 dongles in use,
  // by 1 sensor connection and 1 scan".
  return "No free BLE dongle: " + std::to_string(claimed) + " of " + counted(dongles, "dongle") + " in use, by " +
         counted(connected, "sensor connection") + " and " + counted(by_scans, "scan");
}

}  // namespace sensor::core::worker
