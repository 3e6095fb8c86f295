// The backend choice: environment x platform x components x transport, with the
// exact log lines, and the moniker list as Python writes it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/ble_backend/backend_choice.hpp"
#include "core/ble_backend/dongle_detection.hpp"
#include "recording_test_support.hpp"

using namespace sensor::core::ble_backend;
using recording_test::CapturedLog;
using sensor::core::LogLevel;
using Specs = std::vector<std::string>;

namespace {

// One row of the table: mode, transport and platform are passed as they are, the next four fields
// are what the load, detection, spec check and install callbacks return, result is the list
// choose_backend must return (empty for none), and lines are the expected log lines in order.
struct ChoiceCase {
  const char* name;
  std::string mode, transport, platform;
  std::optional<std::string> load_error;
  Specs detected;
  std::optional<std::string> spec_error;
  std::optional<std::string> corrections_error;
  std::optional<Specs> result;
  std::vector<std::string> lines;  // "W " or "I " + text
  bool reaches_load = true;
};

// The message is checked word for word at the end of the warning in forced_without_components.
const std::string kLoadError = "No module named 'bumble'";

class BackendChoice : public testing::TestWithParam<ChoiceCase> {};

// Each callback counts its calls, so the test pins how far the choice went as well as its answer.
TEST_P(BackendChoice, ChoosesAndSaysWhy) {
  const ChoiceCase& c = GetParam();
  CapturedLog log;
  int loads = 0, detections = 0, installs = 0;
  BackendChoiceInputs inputs{c.mode,
                             c.transport,
                             c.platform,
                             [&] {
                               ++loads;
                               return c.load_error;
                             },
                             [&] {
                               ++detections;
                               return c.detected;
                             },
                             [&](const std::string&) { return c.spec_error; },
                             [&] {
                               ++installs;
                               return c.corrections_error;
                             }};
  EXPECT_EQ(choose_backend(inputs, &log), c.result);
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) {
    // Every line must carry the tag Gavrin; a Warning becomes the prefix W and any other level
    // becomes I.
    EXPECT_EQ(line.tag, "Gavrin");
    lines.push_back((line.level == LogLevel::Warning ? "W " : "I ") + line.text);
  }
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(loads, c.reaches_load ? 1 : 0);
  // Detection is expected only after a load that reports no error and only when no transport is
  // named; the install runs only when a list comes back. In forced_without_components that means
  // one load, no detection because load_error is set, and no install.
  EXPECT_EQ(detections, c.reaches_load && !c.load_error && c.transport.empty() ? 1 : 0);
  EXPECT_EQ(installs, c.result ? 1 : 0);
}

// One detected spec; kUseOne is the info line that names it in the form spec_list_text writes.
const Specs kOneDongle{"usb:10d7:b012!"};
const char* kNoDongle = "W No USB Bluetooth dongle detected, use native bleak";
const char* kUseOne = "I Use ziziv_bumble backend, transports=['usb:10d7:b012!']";

// Rows that end before reaches_load leave it true. ziziv mode on Darwin, and the empty mode on
// Linux and Windows, return nothing, log nothing and never load. The unknown mode auto warns, then
// acts as the empty mode: a silent stop on Linux, detection on Darwin. A named transport skips
// detection and is used whole as one spec, comma included. A failed install only warns, and the
// list still comes back.
INSTANTIATE_TEST_SUITE_P(
    Table, BackendChoice,
    testing::Values(
        ChoiceCase{"ziziv_examines_nothing", "ziziv", "usb:0", "Darwin", {}, kOneDongle, {}, {}, {}, {}, false},
        ChoiceCase{"auto_on_linux_is_silent", "", "usb:0", "Linux", {}, kOneDongle, {}, {}, {}, {}, false},
        ChoiceCase{"auto_on_windows_is_silent", "", "", "Windows", {}, kOneDongle, {}, {}, {}, {}, false},
        ChoiceCase{"unknown_mode_warns_then_auto",
                   "auto",
                   "",
                   "Linux",
                   {},
                   kOneDongle,
                   {},
                   {},
                   {},
                   {"W Unknown SENSOR_SDK_BLE_BACKEND=auto, fallback to auto"},
                   false},
        ChoiceCase{"unknown_mode_on_macos_goes_on",
                   "auto",
                   "",
                   "Darwin",
                   {},
                   kOneDongle,
                   {},
                   {},
                   kOneDongle,
                   {"W Unknown SENSOR_SDK_BLE_BACKEND=auto, fallback to auto", kUseOne}},
        ChoiceCase{"auto_on_macos_detects", "", "", "Darwin", {}, kOneDongle, {}, {}, kOneDongle, {kUseOne}},
        ChoiceCase{"forced_on_linux_detects", "bumble", "", "Linux", {}, kOneDongle, {}, {}, kOneDongle, {kUseOne}},
        ChoiceCase{"forced_without_components",
                   "bumble",
                   "",
                   "Linux",
                   kLoadError,
                   kOneDongle,
                   {},
                   {},
                   {},
                   {"W ziziv_bumble/bumble not installed, use native bleak: " + kLoadError}},
        ChoiceCase{"forced_without_dongle", "bumble", "", "Windows", {}, {}, {}, {}, {}, {kNoDongle}},
        ChoiceCase{"transport_is_one_spec_without_detection",
                   "bumble",
                   "USB:0,usb:1",
                   "Linux",
                   {},
                   kOneDongle,
                   {},
                   {},
                   Specs{"USB:0,usb:1"},
                   {"I Use ziziv_bumble backend, transports=['USB:0,usb:1']"}},
        ChoiceCase{"named_transport_used_as_given",
                   "",
                   "usb:0",
                   "Darwin",
                   {},
                   {},
                   {},
                   {},
                   Specs{"usb:0"},
                   {"I Use ziziv_bumble backend, transports=['usb:0']"}},
        ChoiceCase{"failed_corrections_still_host_mode",
                   "bumble",
                   "",
                   "Linux",
                   {},
                   kOneDongle,
                   {},
                   "boom",
                   kOneDongle,
                   {"W bumble patches failed: boom", kUseOne}}),
    [](const auto& info) { return std::string(info.param.name); });

// A named transport goes to the spec check instead of detection; refused, it ends the choice with
// no list, no install and one line carrying the check's own text.
TEST(BackendChoiceSpecCheck, ARefusedSpecFallsBackWithoutInstalling) {
  CapturedLog log;
  int installs = 0;
  BackendChoiceInputs inputs{"bumble",
                             "foo",
                             "Linux",
                             [] { return std::optional<std::string>{}; },
                             [] { return Specs{}; },
                             [](const std::string& moniker) { return std::optional<std::string>("bad " + moniker); },
                             [&] {
                               ++installs;
                               return std::optional<std::string>{};
                             }};
  EXPECT_EQ(choose_backend(inputs, &log), std::nullopt);
  EXPECT_EQ(installs, 0);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, "Unusable bumble transport foo, use native bleak: bad foo");
}

// Quoting follows Python's repr of a list of strings: single quotes by default, double quotes when
// the text holds a single quote but no double one, an escaped single quote when it holds both, and
// every backslash doubled.
TEST(SpecListText, WritesTextsAsPythonDoes) {
  EXPECT_EQ(spec_list_text({}), "[]");
  EXPECT_EQ(spec_list_text({"a", "b"}), "['a', 'b']");
  EXPECT_EQ(spec_list_text({"it's"}), "[\"it's\"]");
  EXPECT_EQ(spec_list_text({"a'\"b"}), "['a\\'\"b']");
  EXPECT_EQ(spec_list_text({"c:\\x"}), "['c:\\\\x']");
}

}  // namespace
