/*
 * Builds one-line failure texts: answers rejected by their checks, answers that came after their
 * command was given up, and ATT error codes, with any stack-supplied name flattened by one_line.
 */
#include "core/device_link/failure_text.hpp"

#include <cstdio>

#include "core/seconds_text.hpp"

namespace sensor::core::device_link {

std::string rejected_answers_text(std::string_view op, const Rejected& rejected, double seconds) {
  std::string kinds;
  // A kind is listed only when its count is nonzero, comma-separated: bad_checks 2 and
  // out_of_sequence 0 give "(a bad checksum)".
  const auto add = [&](std::uint64_t count, std::string_view kind) {
    if (count == 0) return;
    if (!kinds.empty()) kinds += ", ";
    kinds += kind;
  };
  add(rejected.bad_checks, "a bad checksum");
  add(rejected.out_of_sequence, "out of sequence");
  return std::string(op) + ": the sensor's answers failed their checks (" + kinds + ") and none was valid within " +
         seconds_text(seconds) + " s";
}

std::string late_answer_text(std::string_view op, std::uint8_t seq, std::string_view mac) {
  return std::string(op) + " answer from " + std::string(mac) + " (seq " + std::to_string(seq) +
         ") came after its command was given up: set aside";
}

std::string att_error_text(long code, std::string_view name) {
  char number[32];
  // The code is converted to unsigned and masked to 32 bits, with at least two hex digits: 14
  // gives "0x0E", and -1 gives "0xFFFFFFFF".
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
        // Together with the loop's ++at, this skips ESC and the one character after it.
        ++at;
      }
      continue;
    }
    if (c <= 0x20 || c == 0x7F) {
      // A space is owed only once something has been written, so leading white space is dropped. A
      // trailing run is never written: "  a \n b " gives "a b".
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
