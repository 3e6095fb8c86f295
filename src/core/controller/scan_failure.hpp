// What a failed discovery, which names no sensor, tells the controller, and
// how it is logged. A one-shot scan's failure carries the scan's id and ends
// that scan, its reason logged each time; the periodic chain's failures begin
// with the worker's "start_scan failed: ", are retried and are reported a few
// at a time. Any other error without a sensor is no scan's.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/drop_report.hpp"

namespace sensor::core::controller {

struct ScanFailure {
  enum class Of { OneShot, Periodic, Other };
  Of of;
  std::string reason;  // the worker's text without its own opening; "no reason given" for none
};

// `names_scan`: the message carries a one-shot scan's id. `text`: its "message", when that is text.
ScanFailure read_scan_failure(bool names_scan, std::optional<std::string_view> text);

class ScanFailureLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kPeriodicInterval{1};

  // The error line of a one-shot scan's failure.
  static std::string one_shot(const ScanFailure& failure);
  // The warning line of a periodic failure at `now`, when one is due. Not thread-safe: the result thread alone.
  std::optional<std::string> periodic(const ScanFailure& failure, Clock::time_point now);

 private:
  DropReport periodic_{kPeriodicInterval};
};

}  // namespace sensor::core::controller
