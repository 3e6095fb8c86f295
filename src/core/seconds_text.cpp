#include "seconds_text.hpp"

#include <cstdio>

namespace sensor::core {

std::string seconds_text(double seconds) {
  char text[352];  // the widest double "%.1f" writes, with its sign and point
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

}  // namespace sensor::core
