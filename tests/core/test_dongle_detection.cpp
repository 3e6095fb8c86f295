// Dongle detection over a fake USB bus: which devices become specs, their texts,
// and the one log line of each outcome.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/ble_backend/dongle_detection.hpp"
#include "recording_test_support.hpp"

using namespace sensor::core::ble_backend;
using recording_test::CapturedLog;
using sensor::core::LogLevel;

namespace {

// In the table below, an HCI triple in any interface setting makes a kPerInterface device a
// dongle.
constexpr UsbClassTriple kHci = kBluetoothHciClass;
constexpr UsbClassTriple kVendor{0xFF, 0xFF, 0xFF};
constexpr UsbClassTriple kPerInterface{0x00, 0x00, 0x00};
constexpr UsbClassTriple kMisc{0xEF, 0x02, 0x01};
constexpr UsbClassTriple kHid{0x03, 0x01, 0x02};

// An empty settings list is the default, and nullopt stands for settings that cannot be read.
// ids_fail and classes_fail make the matching read throw UsbError. can_open false marks a device
// this process cannot open.
struct FakeDevice {
  UsbIds ids;
  UsbClassTriple device_class;
  std::optional<std::vector<UsbClassTriple>> settings = std::vector<UsbClassTriple>{};
  bool ids_fail = false;
  bool classes_fail = false;
  bool can_open = true;
};

class FakeUsbDevice final : public UsbDevice {
 public:
  // Each fake keeps its own copy of one FakeDevice and throws only where its flags say so.
  explicit FakeUsbDevice(FakeDevice d) : d_(std::move(d)) {}
  UsbIds ids() const override {
    if (d_.ids_fail) throw UsbError("reading the device descriptor: LIBUSB_ERROR_IO");
    return d_.ids;
  }
  UsbClassCodes class_codes() const override {
    if (d_.classes_fail) throw UsbError("class codes unreadable");
    return {d_.device_class, d_.settings};
  }
  bool can_open() const override { return d_.can_open; }

 private:
  FakeDevice d_;
};

class FakeBus final : public UsbBus {
 public:
  explicit FakeBus(std::vector<FakeDevice> devices) : devices_(std::move(devices)) {}
  // Each call builds fresh FakeUsbDevice copies of the stored list, so every enumeration sees the
  // same devices in the same order.
  std::vector<std::unique_ptr<UsbDevice>> devices() override {
    std::vector<std::unique_ptr<UsbDevice>> out;
    for (const FakeDevice& d : devices_) out.push_back(std::make_unique<FakeUsbDevice>(d));
    return out;
  }

 private:
  std::vector<FakeDevice> devices_;
};

struct DetectionCase {
  const char* name;
  std::vector<FakeDevice> devices;
  std::vector<std::string> specs;
};

std::vector<std::string> detect(const std::vector<FakeDevice>& devices, CapturedLog& log) {
  // The bus is built inside detect_dongle_specs through the factory, so a factory that throws is
  // handled there, as DetectionFailure shows.
  return detect_dongle_specs([&] { return std::make_unique<FakeBus>(devices); }, &log);
}

class Detection : public testing::TestWithParam<DetectionCase> {};

// A non-empty result logs exactly one Info line tagged Gavrin with the spec list. An empty result
// logs nothing at all.
TEST_P(Detection, GivesTheSpecsAndLogsThemOnce) {
  CapturedLog log;
  const DetectionCase& c = GetParam();
  EXPECT_EQ(detect(c.devices, log), c.specs);
  const auto lines = log.lines();
  if (c.specs.empty()) {
    EXPECT_TRUE(lines.empty());
  } else {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Info);
    EXPECT_EQ(lines[0].tag, "Gavrin");
    EXPECT_EQ(lines[0].text, "USB Bluetooth dongles detected: " + spec_list_text(c.specs));
  }
}

// Ids print as lowercase hex, and identical ids get "#0", "#1" in bus order. 10d7:b012 ends with
// "!" whether its class is vendor or misc or its classes cannot be read, while devices whose class
// is HCI get no "!". A misc-class device with unknown ids is left out despite its HCI interface.
INSTANTIATE_TEST_SUITE_P(
    Table, Detection,
    testing::Values(
        DetectionCase{"known_vendor_specific", {{{0x10D7, 0xB012}, kVendor}}, {"usb:10d7:b012!"}},
        DetectionCase{"known_announcing_hci", {{{0x33FA, 0x0012}, kHci}}, {"usb:33fa:0012"}},
        DetectionCase{"two_identical_and_another",
                      {{{0x10D7, 0xB012}, kVendor}, {{0x10D7, 0xB012}, kVendor}, {{0x0ABC, 0x0001}, kHci}},
                      {"usb:10d7:b012#0!", "usb:10d7:b012#1!", "usb:0abc:0001"}},
        DetectionCase{"hci_setting_on_a_later_alternate",
                      {{{0x1234, 0x5678}, kPerInterface, std::vector<UsbClassTriple>{kHid, kVendor, kHci}}},
                      {"usb:1234:5678"}},
        DetectionCase{"misc_class_with_hci_interface", {{{0x1234, 0x5678}, kMisc, std::vector{kHci}}}, {}},
        DetectionCase{"misc_class_known_ids", {{{0x10D7, 0xB012}, kMisc, std::vector{kHci}}}, {"usb:10d7:b012!"}},
        DetectionCase{"unreadable_interfaces", {{{0x1234, 0x5678}, kPerInterface, std::nullopt}}, {}},
        DetectionCase{"unreadable_classes_known_ids", {{{0x10D7, 0xB012}, kHci, {}, false, true}}, {"usb:10d7:b012!"}},
        DetectionCase{"mouse_keyboard_hub",
                      {{{0x046D, 0xC077}, kPerInterface, std::vector{kHid}}, {{0x1D6B, 0x0002}, {0x09, 0, 1}}},
                      {}},
        DetectionCase{"no_devices", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// One failed id read ends the whole run. The vendor-class match found before it is dropped too,
// and only the warning carrying the UsbError text is logged.
TEST(DetectionFailure, OneUnreadableIdDropsEveryMatchWithOneWarning) {
  CapturedLog log;
  const std::vector<FakeDevice> devices{{{0x10D7, 0xB012}, kVendor}, {{0, 0}, kHci, {}, true}};
  EXPECT_TRUE(detect(devices, log).empty());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::Warning);
  EXPECT_EQ(lines[0].text, "USB dongle detection failed: reading the device descriptor: LIBUSB_ERROR_IO");
}

TEST(DetectionFailure, ABusThatCannotOpenGivesNothingWithOneWarning) {
  CapturedLog log;
  // The factory throws before any bus exists, and the result is still an empty list plus one
  // warning.
  const auto specs = detect_dongle_specs([]() -> std::unique_ptr<UsbBus> { throw UsbError("no context"); }, &log);
  EXPECT_TRUE(specs.empty());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, "USB dongle detection failed: no context");
}

// The locked first twin keeps its "#0" index, so the other stays "#1". A warning naming the locked
// spec comes before the Info line.
TEST(DetectionFailure, ADongleThisProcessCannotOpenIsLeftOutKeepingTheOthersIndexes) {
  CapturedLog log;
  FakeDevice locked{{0x10D7, 0xB012}, kVendor};
  locked.can_open = false;
  const std::vector<FakeDevice> devices{locked, {{0x10D7, 0xB012}, kVendor}};
  EXPECT_EQ(detect(devices, log), std::vector<std::string>{"usb:10d7:b012#1!"});
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, LogLevel::Warning);
  EXPECT_NE(lines[0].text.find("usb:10d7:b012#0!"), std::string::npos);
  EXPECT_EQ(lines[1].text, "USB Bluetooth dongles detected: ['usb:10d7:b012#1!']");
}

TEST(LibusbBus, EnumeratesTheRealBusWithoutFailing) {
  CapturedLog log;
  // This runs against the real bus, so its specs depend on what is plugged in. It only checks that
  // no warning appears and that each spec starts with "usb:".
  const auto specs = detect_dongle_specs(open_libusb_bus, &log);
  for (const auto& line : log.lines()) EXPECT_NE(line.level, LogLevel::Warning) << line.text;
  // rfind starting at position 0 returns 0 only when the text begins with "usb:".
  for (const auto& moniker : specs) EXPECT_EQ(moniker.rfind("usb:", 0), 0u);
}

}  // namespace
