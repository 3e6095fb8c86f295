/*
 * Converts frames and header payloads to and from little-endian bytes at fixed offsets, and tests
 * whether a file name ends in the recording's timestamped suffix. A frame's encoding and decoding
 * mirror each other: the kind is at byte 0, the timestamp at bytes 1 to 8 and the length at bytes
 * 9 to 12.
 */
#include "core/recording/recording_format.hpp"

#include "core/little_endian.hpp"

namespace sensor::core::recording {

FrameBytes encode_frame(const Frame& frame) noexcept {
  FrameBytes bytes{};
  bytes[0] = frame.record_type;
  store_le(bytes.data() + 1, frame.ts_ms);
  store_le(bytes.data() + 9, frame.length);
  return bytes;
}

Frame decode_frame(std::span<const std::uint8_t, kFrameSize> bytes) noexcept {
  return Frame{bytes[0], load_le<std::uint64_t>(bytes.data() + 1), load_le<std::uint32_t>(bytes.data() + 9)};
}

HeaderPayloadBytes encode_header_payload(std::uint64_t first_ts, std::uint64_t last_ts) noexcept {
  HeaderPayloadBytes bytes{};
  store_le(bytes.data(), first_ts);
  store_le(bytes.data() + 8, last_ts);
  return bytes;
}

namespace {

bool all_digits(std::string_view text) noexcept {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool is_recording_name(std::string_view name) noexcept {
  // "_" + 8 digits + "_" + 6 digits + ".bin"
  constexpr std::size_t kSuffixSize = 1 + 8 + 1 + 6 + 4;
  // The suffix is 20 characters and the prefix must not be empty, so "_12345678_123456.bin" fails
  // while "a_12345678_123456.bin" passes.
  if (name.size() <= kSuffixSize) return false;
  const std::string_view prefix = name.substr(0, name.size() - kSuffixSize);
  const std::string_view suffix = name.substr(prefix.size());
  if (prefix.find('\n') != std::string_view::npos) return false;
  return suffix[0] == '_' && all_digits(suffix.substr(1, 8)) && suffix[9] == '_' && all_digits(suffix.substr(10, 6)) &&
         suffix.substr(16) == ".bin";
}

}  // namespace sensor::core::recording
