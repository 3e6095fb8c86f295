#include "seconds_text.hpp"

#include <cstdio>

namespace sensor::core {

std::string seconds_text(double seconds) {
  char text[352];  // the widest double "%.1f" writes, with its sign and point
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

std::string seconds_short_text(double seconds) {
  char text[32];  // "%g" writes at most six digits, a sign, a point and an exponent
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

}  // namespace sensor::core
