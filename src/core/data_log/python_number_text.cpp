/*
 * Formats a double from to_chars' shortest scientific form of its magnitude: the point is stripped
 * to leave bare digits, the exponent is read, and the digits are laid out in fixed or exponent
 * form. The sign comes from signbit, so -0.0 prints as "-0.0".
 */
#include "python_number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace sensor::core::data_log {

std::string python_float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits as d[.ddd]e±X, laid out again by Python's rule.
  char scientific[64];
  const auto written =
      std::to_chars(scientific, scientific + sizeof scientific, std::fabs(value), std::chars_format::scientific);
  const std::string_view text(scientific, static_cast<std::size_t>(written.ptr - scientific));
  const std::size_t e = text.find('e');
  std::string digits(text.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the point after the first digit
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());

  std::string out = std::signbit(value) ? "-" : "";
  // Fixed form for point in (-4, 16]: 0.00012 has digits "12", exponent -4, point -3, giving
  // "0.00012"; 1e16 has point 17 and takes exponent form.
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= count) {
      // Whole values pad with zeros: 1500 has digits "15", point 4, giving "1500.0".
      out += digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (count > 1) out += "." + digits.substr(1);
  const int shown = exponent < 0 ? -exponent : exponent;
  out += exponent < 0 ? "e-" : "e+";
  // Exponents keep two digits at least: 1e-5 has point -4, below the fixed range, and prints as
  // "1e-05".
  if (shown < 10) out += '0';
  out += std::to_string(shown);
  return out;
}

std::string python_int_text(std::int64_t value) { return std::to_string(value); }

}  // namespace sensor::core::data_log
