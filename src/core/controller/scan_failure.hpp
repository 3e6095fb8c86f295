// What a failed discovery, which names no sensor, tells the controller, and
// how it is logged. A one-shot scan's failure carries the scan's id and ends
// that scan, its reason logged each time; the periodic chain's failures begin
// with the worker's "start_scan failed: ", are retried, and are told once per
// cause: again only when the cause changes, or after a discovery answered or
// scanning started anew. Any other error without a sensor is no scan's.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace sensor::core::controller {

struct ScanFailure {
  enum class Of { OneShot, Periodic, Other };
  Of of;
  std::string reason;  // the worker's text without its own opening; "no reason given" for none
};

// `names_scan`: the message carries a scan's id. `text`: its "message", when that is text.
ScanFailure read_scan_failure(bool names_scan, std::optional<std::string_view> text);

class ScanFailureLog {
 public:
  // The error line of a one-shot scan's failure.
  static std::string one_shot(const ScanFailure& failure);
  // The warning line of a periodic failure, when its cause has not been told yet. Thread-safe.
  std::optional<std::string> periodic(const ScanFailure& failure);
  // A periodic discovery answered, or scanning started: the next failure is told whatever its cause. Thread-safe.
  void periodic_cleared();

 private:
  std::mutex mutex_;
  std::optional<std::string> told_;  // guarded by mutex_: the cause told last
};

}  // namespace sensor::core::controller
