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
  // A periodic ask carries the chain's ticket as its id: its opening tells it from a one-shot scan's.
  if (text && text->starts_with(kPeriodicOpening)) {
    return {ScanFailure::Of::Periodic, reason_after(*text, kPeriodicOpening)};
  }
  if (names_scan) {
    return {ScanFailure::Of::OneShot, text ? reason_after(*text, kOnceOpening) : "no reason given"};
  }
  return {ScanFailure::Of::Other, {}};
}

std::string ScanFailureLog::one_shot(const ScanFailure& failure) { return "Scan failed: " + failure.reason; }

std::optional<std::string> ScanFailureLog::periodic(const ScanFailure& failure) {
  const std::lock_guard lock(mutex_);
  if (told_ == failure.reason) return std::nullopt;
  told_ = failure.reason;
  return "Periodic scan failed: " + failure.reason;
}

void ScanFailureLog::periodic_cleared() {
  const std::lock_guard lock(mutex_);
  told_.reset();
}

}  // namespace sensor::core::controller
