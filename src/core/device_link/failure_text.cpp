#include "core/device_link/failure_text.hpp"

#include <cstdio>

namespace sensor::core::device_link {

std::string att_error_text(long code, std::string_view name) {
  char number[32];
  std::snprintf(number, sizeof number, "0x%02lX", static_cast<unsigned long>(code) & 0xFFFFFFFFUL);
  std::string text = std::string("ATT error ") + number;
  if (!name.empty()) text += " (" + one_line(name) + ")";
  return text;
}

std::string one_line(std::string_view text) {
  constexpr char kEscape = '\x1b';
  std::string out;
  bool space = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == kEscape) {
      // CSI: ESC [ parameters ... up to a final byte 0x40..0x7E; else ESC and one character.
      if (at + 1 < text.size() && text[at + 1] == '[') {
        at += 2;
        while (at < text.size() && !(text[at] >= 0x40 && text[at] <= 0x7E)) ++at;
      } else {
        ++at;
      }
      continue;
    }
    if (c <= 0x20 || c == 0x7F) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace sensor::core::device_link
