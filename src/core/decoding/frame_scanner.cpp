/*
 * Scans a byte buffer for frames that start with a marker, keeping only positions so that each
 * next() call resumes where the last one stopped. next() finds a marker and reads the length byte
 * after it. It accepts the candidate only when the frame is complete and its check matches;
 * otherwise it moves one byte on. frame_end_ and in_sync_ track where the next frame must begin,
 * so a scan can stop at a frame still arriving there instead of hunting inside its bytes.
 * consume() then moves past the frame and sets how far the buffer may be trimmed.
 */
#include "core/decoding/frame_scanner.hpp"

#include <cstring>

#include "core/decoding/checksum.hpp"

namespace sensor::core::decoding {

namespace {

constexpr std::uint8_t kDataMarker = 0x55;
constexpr std::uint8_t kResponseMarker = 0xAA;
constexpr std::size_t kMinPayload = 2;

std::size_t find_marker(FrameFormat format, const std::uint8_t* bytes, std::size_t from, std::size_t length) {
  if (format == FrameFormat::Concatenated) {
    // Only 0x55 starts a concatenated frame, so memchr can search for it; length is returned when
    // no marker is left.
    const void* found = std::memchr(bytes + from, kDataMarker, length - from);
    return found == nullptr ? length : static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - bytes);
  }
  for (std::size_t p = from; p < length; ++p) {
    if (bytes[p] == kDataMarker || bytes[p] == kResponseMarker) return p;
  }
  return length;
}

bool check_matches(FrameFormat format, const std::uint8_t* payload, std::size_t length) {
  const std::span<const std::uint8_t> body(payload, length);
  // The CRC-8 byte sits right after the payload; the caller checks completeness first, so it lies
  // below n.
  if (format == FrameFormat::Concatenated) return crc8(body) == payload[length];
  // The two check bytes come low byte first: 0x34 then 0x12 give 0x1234.
  const std::uint16_t carried = static_cast<std::uint16_t>(payload[length] | (payload[length + 1] << 8));
  return crc16_swapped(body) == carried;
}

}  // namespace

std::size_t frame_size(FrameFormat format, std::size_t payload_length) {
  return payload_length + (format == FrameFormat::Concatenated ? 3 : 4);
}

std::optional<Frame> FrameScanner::next(std::span<const std::uint8_t> bytes) {
  // Bytes past the span are never read, even when the scanner was built for a longer length.
  const std::size_t n = length_ <= bytes.size() ? length_ : bytes.size();
  const std::uint8_t* data = bytes.data();
  std::size_t p = position_;
  while (p < n) {
    p = find_marker(format_, data, p, n);
    if (p >= n) break;
    if (p + 1 >= n) {  // the marker is the last byte: wait for more
      if (!unsettled_) unsettled_ = p;
      p = n;
      break;
    }
    if (in_sync_ && p > frame_end_) in_sync_ = false;  // no frame began where one had to
    const bool at_boundary = in_sync_ && p == frame_end_;
    const std::size_t payload_length = data[p + 1];
    const bool complete = p + frame_size(format_, payload_length) <= n;
    // Records the first marker whose frame is not all in, even though the scan then moves past it.
    if (payload_length >= kMinPayload && !complete && !unsettled_) unsettled_ = p;
    // Worked example: frame_end_ 10, L 20 at byte 11, n 20; the concatenated frame needs 23 bytes,
    // so the scan holds at byte 10.
    if (at_boundary && may_hold_ && payload_length >= kMinPayload && !complete) {
      held_ = true;
      p = n;
      break;
    }
    const bool framed = payload_length >= kMinPayload && complete;
    if (!framed || !check_matches(format_, data + p + 2, payload_length)) {
      if (at_boundary) in_sync_ = false;
      // Only positions at or after failed_from_ are reported, so a rescan does not report the same
      // failed response twice.
      if (framed && failed_from_ && p >= *failed_from_ && data[p] == kResponseMarker) {
        position_ = p + 1;
        return Frame{FrameKind::FailedResponse, p, p + 2, payload_length, p + frame_size(format_, payload_length)};
      }
      ++p;
      continue;
    }
    Frame frame;
    frame.kind = data[p] == kResponseMarker ? FrameKind::Response : FrameKind::Data;
    frame.start = p;
    frame.payload_start = p + 2;
    frame.payload_length = payload_length;
    frame.end = p + frame_size(format_, payload_length);
    // A frame starting before frame_end_ lies inside an earlier frame.
    if (p >= frame_end_) {  // a frame found inside an earlier one moves nothing
      frame_end_ = frame.end;
      in_sync_ = true;
    }
    position_ = p + 1;
    return frame;
  }
  position_ = n;
  return std::nullopt;
}

void FrameScanner::consume(const Frame& frame) {
  // A valid frame ending past the unsettled marker shows that the marker began no frame.
  if (unsettled_ && *unsettled_ < frame.end) unsettled_.reset();  // a valid frame inside its bytes: it began none
  position_ = frame.end;
  consumed_end_ = frame.end;
  consumed_end_is_boundary_ = frame.end == frame_end_;
}

}  // namespace sensor::core::decoding
