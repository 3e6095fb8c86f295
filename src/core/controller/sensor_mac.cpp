/*
 * Checks the fixed 17-character shape of a sensor MAC, and gives its upper-case form only when it
 * has a lower-case digit to change.
 */
#include "core/controller/sensor_mac.hpp"

#include <algorithm>
#include <cstddef>

namespace sensor::core::controller {

namespace {

constexpr std::size_t kOctets = 6;
constexpr std::size_t kMacLength = kOctets * 3 - 1;

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool lower_digit(char c) { return c >= 'a' && c <= 'f'; }

}  // namespace

bool is_sensor_mac(std::string_view text) {
  if (text.size() != kMacLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Positions 2, 5, 8, 11 and 14 hold the ':' separators; every other position must be a hex
    // digit.
    const bool separator = i % 3 == 2;
    if (separator ? text[i] != ':' : !hex_digit(text[i])) return false;
  }
  return true;
}

std::optional<std::string> upper_case_mac(std::string_view text) {
  // The lower-case test comes first, so an upper-case MAC, or any text without a to f, returns
  // none before its shape is checked.
  if (std::ranges::none_of(text, lower_digit) || !is_sensor_mac(text)) return std::nullopt;
  std::string upper(text);
  for (char& c : upper) {
    if (lower_digit(c)) c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

}  // namespace sensor::core::controller
