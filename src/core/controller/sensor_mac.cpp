#include "core/controller/sensor_mac.hpp"

#include <cstddef>

namespace sensor::core::controller {

namespace {

constexpr std::size_t kOctets = 6;
constexpr std::size_t kMacLength = kOctets * 3 - 1;

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool is_sensor_mac(std::string_view text) {
  if (text.size() != kMacLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool separator = i % 3 == 2;
    if (separator ? text[i] != ':' : !hex_digit(text[i])) return false;
  }
  return true;
}

}  // namespace sensor::core::controller
