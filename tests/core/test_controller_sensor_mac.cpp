// A sensor's MAC told from any other text.
#include <gtest/gtest.h>

#include <string_view>

#include "core/controller/sensor_mac.hpp"

namespace sensor::core::controller {
namespace {

TEST(SensorMac, SixHexPairsJoinedByColonsInEitherCase) {
  for (const std::string_view mac : {"0A:1B:2C:3D:4E:5F", "0a:1b:2c:3d:4e:5f", "FF:ff:00:09:aF:Fa"}) {
    EXPECT_TRUE(is_sensor_mac(mac)) << mac;
  }
  for (const std::string_view other :
       {"", "not a mac", "0A:1B:2C:3D:4E", "0A:1B:2C:3D:4E:5F:", "0A:1B:2C:3D:4E:5F:60", "0A-1B-2C-3D-4E-5F",
        "0A1B2C3D4E5F", "0A:1B:2C:3D:4E:5G", "0A:1B:2C:3D:4E: 5", " 0A:1B:2C:3D:4E:5", "0A:1B:2C::3D:4E:5"}) {
    EXPECT_FALSE(is_sensor_mac(other)) << other;
  }
}

}  // namespace
}  // namespace sensor::core::controller
