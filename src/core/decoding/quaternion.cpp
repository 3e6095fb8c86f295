/*
 * Turns a unit quaternion's x, y and z into its w and its roll, pitch and yaw in degrees.
 */
#include "core/decoding/quaternion.hpp"

#include <cmath>
#include <numbers>

namespace sensor::core::decoding {

Orientation orientation_from_xyz(double x, double y, double z) {
  constexpr double pi = std::numbers::pi;
  Orientation o;
  const double t = ((1.0 - x * x) - y * y) - z * z;
  // Rounding can make t slightly negative; w is then 0. With x = y = z = 0, w is 1 and all angles
  // are 0.
  o.w = t > 0.0 ? std::sqrt(t) : std::sqrt(0.0);
  const double w = o.w;
  o.roll = std::atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y)) * 180 / pi;
  double v = 2 * (w * y - z * x);
  v = v < 1.0 ? v : 1.0;
  v = v > -1.0 ? v : -1.0;
  o.pitch = std::asin(v) * 180 / pi;
  o.yaw = std::atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z)) * 180 / pi;
  return o;
}

}  // namespace sensor::core::decoding
