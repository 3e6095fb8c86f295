// A failed discovery: whose it is, its reason, and how often it is logged.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/controller/scan_failure.hpp"

namespace sensor::core::controller {
namespace {

using Of = ScanFailure::Of;

struct Case {
  bool names_scan;
  std::optional<std::string_view> text;
  Of of;
  std::string reason;
};

TEST(ScanFailure, TheScanItNamesAndItsOpeningDecideWhoseItIs) {
  const Case cases[] = {
      {true, "scan_once failed: no adapter", Of::OneShot, "no adapter"},
      {true, "something else", Of::OneShot, "something else"},
      {true, std::nullopt, Of::OneShot, "no reason given"},
      {true, "start_scan failed: busy", Of::OneShot, "start_scan failed: busy"},
      {false, "start_scan failed: busy", Of::Periodic, "busy"},
      {false, "start_scan failed: ", Of::Periodic, ""},
      {false, "scan_once failed: no adapter", Of::Other, ""},
      {false, "Start_scan failed: busy", Of::Other, ""},
      {false, std::nullopt, Of::Other, ""},
  };
  for (const Case& c : cases) {
    const ScanFailure failure = read_scan_failure(c.names_scan, c.text);
    EXPECT_EQ(failure.of, c.of) << c.text.value_or("(none)");
    EXPECT_EQ(failure.reason, c.reason) << c.text.value_or("(none)");
  }
  EXPECT_EQ(ScanFailureLog::one_shot(read_scan_failure(true, "scan_once failed: gone")), "Scan failed: gone");
}

TEST(ScanFailure, PeriodicFailuresAreReportedAFewAtATime) {
  ScanFailureLog log;
  const ScanFailure busy = read_scan_failure(false, "start_scan failed: busy");
  const auto t0 = ScanFailureLog::Clock::now();
  EXPECT_EQ(log.periodic(busy, t0), "Periodic scan failed: busy");
  EXPECT_EQ(log.periodic(busy, t0 + std::chrono::seconds(1)), std::nullopt);
  EXPECT_EQ(log.periodic(busy, t0 + std::chrono::seconds(2)), std::nullopt);
  EXPECT_EQ(log.periodic(busy, t0 + ScanFailureLog::kPeriodicInterval),
            "Periodic scan failed 3 times since the last report: busy");
}

}  // namespace
}  // namespace sensor::core::controller
