// The .bin recording: records laid end to end from offset 0, each a 13-byte
// frame (u8 kind, u64 timestamp in ms, u32 payload length; little-endian,
// packed) followed by its payload. The first record is the header, whose
// 16-byte payload (first and last DATA timestamp) is back-filled on close.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace sensor::core::recording {

inline constexpr std::uint8_t kRecordConfig = 1;
inline constexpr std::uint8_t kRecordData = 2;
inline constexpr std::uint8_t kRecordHeader = 3;
// Where the application's streams began and ended among the DATA records (stream_mark.hpp).
inline constexpr std::uint8_t kRecordStream = 4;

inline constexpr std::size_t kFrameSize = 13;
inline constexpr std::size_t kHeaderPayloadSize = 16;
// The header payload sits right after the first frame.
inline constexpr std::size_t kHeaderPayloadOffset = kFrameSize;
inline constexpr std::size_t kHeaderRecordSize = kFrameSize + kHeaderPayloadSize;
// Readers take no longer record: a larger length field counts as damage.
inline constexpr std::uint32_t kMaxRecordLength = 64u * 1024u * 1024u;

struct Frame {
  std::uint8_t record_type = 0;
  std::uint64_t ts_ms = 0;
  std::uint32_t length = 0;
};

using FrameBytes = std::array<std::uint8_t, kFrameSize>;
using HeaderPayloadBytes = std::array<std::uint8_t, kHeaderPayloadSize>;

FrameBytes encode_frame(const Frame& frame) noexcept;
Frame decode_frame(std::span<const std::uint8_t, kFrameSize> bytes) noexcept;

HeaderPayloadBytes encode_header_payload(std::uint64_t first_ts, std::uint64_t last_ts) noexcept;

// Whole-name test of a recording's file name: at least one character other than
// a line feed, "_", 8 ASCII digits, "_", 6 ASCII digits, ".bin" in lower case.
bool is_recording_name(std::string_view name) noexcept;

}  // namespace sensor::core::recording
