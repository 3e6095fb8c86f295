// What the worker's commands answer and log: the dispatcher's, the device
// commands', a scan's and a dongle's texts and the rules that pick them.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/worker/command_answers.hpp"

namespace {

using namespace sensor::core::worker;

// In dongle_shortage the scans are the dongles in use less the connections, 2-1 giving 1 and 3-0
// giving 3, and each noun turns singular at a count of one. An empty failure text leaves only the
// error type, without parentheses.
TEST(CommandAnswers, Texts) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {dispatch_log(DispatchEvent::TimedOut, "init"), "_handle_command timeout: init"},
      {dispatch_log(DispatchEvent::Failed, "connect"), "_handle_command failed: connect"},
      {std::string(replay_control_answer(true)), "OK"},
      {std::string(replay_control_answer(false)), "Error: no replay running"},
      {handler_failure_log("_do_init", "AA:BB"), "_do_init failed: AA:BB"},
      {std::string(scan_answer_kind(true)), "scan_once_result"},
      {std::string(scan_answer_kind(false)), "devices"},
      {scan_failure_text(true, "boom"), "scan_once failed: boom"},
      {scan_failure_text(false, "boom"), "start_scan failed: boom"},
      {scan_failure_text(false, kNoFreeDongle), "start_scan failed: no free dongle (all in use)"},
      {discovery_overrun_text(11.5), "the discovery did not end within 11.5 s"},
      {dongle_log(true, "usb:0", "AA:BB"), "Assign dongle usb:0 to AA:BB"},
      {dongle_log(false, "usb:0", "AA:BB"), "Release dongle usb:0 from AA:BB"},
      {failure_reason("Init X fail: GET_INFO timed out after 3.0 s", "ZentorTimeoutError"),
       "Init X fail: GET_INFO timed out after 3.0 s (ZentorTimeoutError)"},
      {failure_reason("", "TimeoutError"), "TimeoutError"},  // a failure without a text of its own
      {dongle_shortage(2, 2, 1), "No free BLE dongle: 2 of 2 dongles in use, by 1 sensor connection and 1 scan"},
      {dongle_shortage(1, 1, 1), "No free BLE dongle: 1 of 1 dongle in use, by 1 sensor connection and 0 scans"},
      {dongle_shortage(3, 3, 0), "No free BLE dongle: 3 of 3 dongles in use, by 0 sensor connections and 3 scans"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

// Without a context every stream is refused; with one, only a start also needs the sensor
// initialised, while a stop passes uninitialised.
TEST(CommandAnswers, AStreamNeedsAContextAndAStartAnInit) {
  struct Case {
    bool start, has_context, initialised, refused;
  } cases[] = {
      {true, false, false, true},  {true, true, false, true},   {true, true, true, false},
      {false, false, false, true}, {false, true, false, false},  // a stop needs no init
  };
  for (const Case& c : cases) EXPECT_EQ(stream_refused(c.start, c.has_context, c.initialised), c.refused);
}

// Only a stop with a count present reports records, a count of zero included.
TEST(CommandAnswers, AStopCountsOnlyANamedStream) {
  EXPECT_TRUE(stop_reports_records(true, std::uint64_t{0}));
  EXPECT_FALSE(stop_reports_records(true, std::nullopt));
  EXPECT_FALSE(stop_reports_records(false, std::uint64_t{7}));  // a start answers the result alone
}

// The period is in milliseconds: 1500 becomes 1.5 s and 0 stays 0.
TEST(CommandAnswers, AScanLastsItsPeriod) {
  EXPECT_EQ(scan_seconds(1500), 1.5);
  EXPECT_EQ(scan_seconds(0), 0.0);
}

}  // namespace
