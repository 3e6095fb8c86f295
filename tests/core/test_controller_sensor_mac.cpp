// A sensor's MAC told from any other text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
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

// One sensor in any case: the upper-case form of a MAC with a lower-case digit, none for a text that is its own key.
TEST(SensorMac, ALowerCaseDigitGivesTheUpperCaseForm) {
  struct Case {
    std::string_view text;
    std::optional<std::string> upper;
  } cases[] = {
      {"0a:1b:2c:3d:4e:5f", "0A:1B:2C:3D:4E:5F"},
      {"FF:ff:00:09:aF:Fa", "FF:FF:00:09:AF:FA"},
      {"0A:1B:2C:3D:4E:5F", std::nullopt},
      {"01:23:45:67:89:00", std::nullopt},
      {"0a-1b-2c-3d-4e-5f", std::nullopt},
      {"0a:1b:2c:3d:4e", std::nullopt},
      {"not a mac", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(upper_case_mac(c.text), c.upper) << c.text;
}

}  // namespace
}  // namespace sensor::core::controller
