// What a scan that the platform's Bluetooth stack refused tells the user: the
// known causes in the stack's own terms, and the advice with the stack's words.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "core/worker/scan_advice.hpp"

namespace {

using namespace sensor::core::worker;

// A failure is matched by its errno, its D-Bus error name or its unavailable reason. EIO,
// InProgress, UNKNOWN and an all-empty failure match no known cause.
TEST(ScanAdvice, TheStacksTermsNameTheCause) {
  struct Case {
    PlatformScanFailure failure;
    std::optional<BluetoothMissing> missing;
  } cases[] = {
      {{ENOENT, "", ""}, BluetoothMissing::Service},  // no system bus socket
      {{ECONNREFUSED, "", ""}, BluetoothMissing::Service},
      {{EACCES, "", ""}, BluetoothMissing::Permission},
      {{EPERM, "", ""}, BluetoothMissing::Permission},
      {{EIO, "", ""}, std::nullopt},
      {{std::nullopt, "org.freedesktop.DBus.Error.ServiceUnknown", ""}, BluetoothMissing::Service},  // no BlueZ
      {{std::nullopt, "org.freedesktop.DBus.Error.AccessDenied", ""}, BluetoothMissing::Permission},
      {{std::nullopt, "org.bluez.Error.NotReady", ""}, BluetoothMissing::PoweredOff},
      {{std::nullopt, "org.bluez.Error.InProgress", ""}, std::nullopt},
      {{std::nullopt, "", "NO_BLUETOOTH"}, BluetoothMissing::Adapter},
      {{std::nullopt, "", "NO_BLE_CENTRAL_ROLE"}, BluetoothMissing::Adapter},
      {{std::nullopt, "", "POWERED_OFF"}, BluetoothMissing::PoweredOff},
      {{std::nullopt, "", "DENIED_BY_USER"}, BluetoothMissing::Permission},
      {{std::nullopt, "", "UNKNOWN"}, std::nullopt},
      {{std::nullopt, "", ""}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The two text fields are streamed so that a failing row can be identified.
    EXPECT_EQ(missing_bluetooth(c.failure), c.missing) << c.failure.dbus_error << c.failure.unavailable;
  }
}

// The advice begins with what is missing and what to do, and ends with the stack's words in
// brackets.
TEST(ScanAdvice, TheAdviceSaysWhatIsMissingAndWhatToDoThenTheStacksWords) {
  const std::string service = scan_advice(BluetoothMissing::Service, "[Errno 2] No such file or directory");
  EXPECT_TRUE(service.starts_with("the system's Bluetooth service is not running")) << service;
  // For a missing service, the advice names a backend setting that can be used instead.
  EXPECT_NE(service.find("SENSOR_SDK_BLE_BACKEND=bumble"), std::string::npos) << service;
  EXPECT_TRUE(service.ends_with("[the platform stack said: [Errno 2] No such file or directory]")) << service;
  EXPECT_TRUE(scan_advice(BluetoothMissing::Adapter, "x").starts_with("no Bluetooth adapter was found"));
  // An exact match: when the stack's words are empty, no bracketed part is appended.
  EXPECT_EQ(scan_advice(BluetoothMissing::PoweredOff, ""),
            "the Bluetooth adapter is switched off: switch Bluetooth on");
  EXPECT_TRUE(scan_advice(BluetoothMissing::Permission, "x").starts_with("this program may not use Bluetooth"));
}

}  // namespace
