// The worker's first message: which BLE stack it drives, and its log line.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/worker/backend_report.hpp"

namespace {

using sensor::core::worker::backend_report;

TEST(BackendReport, PlatformOrHostStack) {
  const auto platform = backend_report(std::nullopt);
  EXPECT_EQ(platform.backend, "ziziv");
  EXPECT_EQ(platform.log, "BLE backend: bleak (native)");
  const auto host = backend_report(std::string("['usb:0', 'usb:1']"));
  EXPECT_EQ(host.backend, "bumble");
  EXPECT_EQ(host.log, "BLE backend: bumble (['usb:0', 'usb:1'])");
}

}  // namespace
