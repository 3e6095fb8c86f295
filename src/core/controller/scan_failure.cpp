#include "core/controller/scan_failure.hpp"

namespace sensor::core::controller {

namespace {

// How the worker's failure texts begin.
constexpr std::string_view kOnceOpening = "scan_once failed: ";
constexpr std::string_view kPeriodicOpening = "start_scan failed: ";

std::string reason_after(std::string_view text, std::string_view opening) {
  return std::string(text.starts_with(opening) ? text.substr(opening.size()) : text);
}

}  // namespace

ScanFailure read_scan_failure(bool names_scan, std::optional<std::string_view> text) {
  if (names_scan) {
    return {ScanFailure::Of::OneShot, text ? reason_after(*text, kOnceOpening) : "no reason given"};
  }
  if (!text || !text->starts_with(kPeriodicOpening)) return {ScanFailure::Of::Other, {}};
  return {ScanFailure::Of::Periodic, reason_after(*text, kPeriodicOpening)};
}

std::string ScanFailureLog::one_shot(const ScanFailure& failure) { return "Scan failed: " + failure.reason; }

std::optional<std::string> ScanFailureLog::periodic(const ScanFailure& failure, Clock::time_point now) {
  const std::uint64_t count = periodic_.note_drop(now);
  if (count == 0) return std::nullopt;
  const std::string times = count > 1 ? " " + std::to_string(count) + " times since the last report" : "";
  return "Periodic scan failed" + times + ": " + failure.reason;
}

}  // namespace sensor::core::controller
