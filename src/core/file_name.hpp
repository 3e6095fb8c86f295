// Characters that must not reach a file name taken from outside (a device's
// advertised name used as a prefix): path separators would steer the file into
// another directory, and control characters corrupt listings and terminals.
#pragma once

namespace sensor::core {

enum class PathStyle { Posix, Windows };

constexpr bool unsafe_in_file_name(char32_t c, PathStyle style) noexcept {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return true;  // NUL and the C0/C1 controls
  if (c == U'/') return true;
  return style == PathStyle::Windows && c == U'\\';
}

}  // namespace sensor::core
