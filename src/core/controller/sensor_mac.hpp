// What the controller takes for a sensor's MAC: six pairs of hexadecimal
// digits joined by ":" ("0A:1B:2C:3D:4E:5F"), in either case. A MAC names one
// sensor in any case: the registry keeps it in the upper-case form that the
// worker's scans give, and any other text as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sensor::core::controller {

bool is_sensor_mac(std::string_view text);

// The upper-case form of a sensor MAC that has a lower-case digit; none for a
// text that is its own key, so that a lookup of the worker's form copies nothing.
std::optional<std::string> upper_case_mac(std::string_view text);

}  // namespace sensor::core::controller
