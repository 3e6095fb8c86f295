// The fourth component of a unit quaternion from the three that a device
// sends, and the Euler angles (degrees) of that rotation.
#pragma once

namespace sensor::core::decoding {

struct Orientation {
  double w = 0.0;
  double roll = 0.0;
  double pitch = 0.0;
  double yaw = 0.0;
};

// w = sqrt(1 - x^2 - y^2 - z^2) (0 when that is not positive); pitch's sine is
// clamped to [-1, 1] so rounding never leaves asin's domain.
Orientation orientation_from_xyz(double x, double y, double z);

}  // namespace sensor::core::decoding
