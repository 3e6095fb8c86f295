// A failed discovery: whose it is, its reason, and how often it is logged.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/controller/scan_failure.hpp"

namespace sensor::core::controller {
namespace {

using Of = ScanFailure::Of;

// One case: whether the failure names a scan ticket, the worker's error text if any, and the
// expected owner and reason.
struct Case {
  bool names_scan;
  std::optional<std::string_view> text;
  Of of;
  std::string reason;
};

// A text opening with "start_scan failed: " is Periodic whether or not a scan is named, and its
// reason is the rest, possibly empty. Otherwise a named scan is OneShot, with the rest after
// "scan_once failed: ", the whole text, or "no reason given". Any other unnamed failure is Other,
// and this includes an opening that differs only in letter case.
TEST(ScanFailure, TheScanItNamesAndItsOpeningDecideWhoseItIs) {
  const Case cases[] = {
      {true, "scan_once failed: no adapter", Of::OneShot, "no adapter"},
      {true, "something else", Of::OneShot, "something else"},
      {true, std::nullopt, Of::OneShot, "no reason given"},
      {true, "start_scan failed: busy", Of::Periodic, "busy"},  // a periodic ask's ticket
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

// periodic() logs a reason only when it differs from the last one logged, so returning to an
// earlier cause logs again. periodic_cleared forgets the last one, so the same cause is logged
// again after an answer.
TEST(ScanFailure, APeriodicFailureIsToldOncePerCauseUntilADiscoveryAnswers) {
  ScanFailureLog log;
  const ScanFailure busy = read_scan_failure(true, "start_scan failed: no free dongle (all in use)");
  const ScanFailure off = read_scan_failure(true, "start_scan failed: adapter off");
  EXPECT_EQ(log.periodic(busy), "Periodic scan failed: no free dongle (all in use)");
  EXPECT_EQ(log.periodic(busy), std::nullopt) << "every retry fails alike";
  EXPECT_EQ(log.periodic(off), "Periodic scan failed: adapter off") << "a new cause";
  EXPECT_EQ(log.periodic(busy), "Periodic scan failed: no free dongle (all in use)");
  log.periodic_cleared();
  EXPECT_EQ(log.periodic(busy), "Periodic scan failed: no free dongle (all in use)") << "after an answer";
}

}  // namespace
}  // namespace sensor::core::controller
