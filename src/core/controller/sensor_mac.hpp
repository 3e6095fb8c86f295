// What the controller takes for a sensor's MAC: six pairs of hexadecimal
// digits joined by ":" ("0A:1B:2C:3D:4E:5F"), in either case. The registry
// keeps a MAC as it was given; this only tells a MAC from any other text.
#pragma once

#include <string_view>

namespace sensor::core::controller {

bool is_sensor_mac(std::string_view text);

}  // namespace sensor::core::controller
