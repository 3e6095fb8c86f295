// Finding frames in the reassembled notification stream.
//
// Concatenated stream: 55 | L | L payload bytes | CRC-8 of the payload.
// Universal stream:    55 (data) or AA (response) | L | payload | CRC-16 of the
//                      payload, low byte first of the swapped value.
// L counts only from 2 to 255. Anything that does not start a valid frame is
// skipped one byte at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace sensor::core::decoding {

enum class FrameFormat { Concatenated, Universal };
enum class FrameKind { Data, Response };

struct Frame {
  FrameKind kind = FrameKind::Data;
  std::size_t start = 0;  // position of the marker
  std::size_t payload_start = 0;
  std::size_t payload_length = 0;
  std::size_t end = 0;  // one past the last check byte
};

// Bytes a frame with an L-byte payload takes.
std::size_t frame_size(FrameFormat format, std::size_t payload_length);

// Resumable scan over the first `length` bytes of a buffer. It keeps positions
// only, so the caller passes the bytes to every call (the buffer may move
// between calls as long as those bytes stay the same).
class FrameScanner {
 public:
  FrameScanner(FrameFormat format, std::size_t length) : format_(format), length_(length) {}

  // The next valid frame at or after the current position. Unless the frame is
  // consumed, the scan goes on with the byte after its marker.
  std::optional<Frame> next(std::span<const std::uint8_t> bytes);
  // The frame is used up: the scan goes on after it, and everything up to its
  // end may be trimmed.
  void consume(const Frame& frame);
  // Bytes before this position may be dropped from the buffer (0: none).
  std::size_t consumed_end() const { return consumed_end_; }
  std::size_t length() const { return length_; }
  FrameFormat format() const { return format_; }

 private:
  FrameFormat format_;
  std::size_t length_;
  std::size_t position_ = 0;
  std::size_t consumed_end_ = 0;
};

}  // namespace sensor::core::decoding
