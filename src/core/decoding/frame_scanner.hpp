// Finding frames in the reassembled notification stream.
//
// Concatenated stream: 55 | L | L payload bytes | CRC-8 of the payload.
// Universal stream:    55 (data) or AA (response) | L | payload | CRC-16 of the
//                      payload, low byte first of the swapped value.
// L counts only from 2 to 255. Anything that does not start a valid frame is
// skipped one byte at a time, with one exception: where the stream is known to
// be at a frame's start (the end of the last valid frame) and that frame is not
// complete yet, the scan stops there until its bytes are in. Its bytes could
// hold a run that passes for a frame, and where a notification ends must never
// decide what a frame is. A complete candidate with a bad check there loses
// that knowledge, and the scan hunts one byte forward again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace sensor::core::decoding {

enum class FrameFormat { Concatenated, Universal };
// FailedResponse: a complete response frame whose check failed, handed out only to a scan that asks for them
// (report_failed_responses); it is no frame, and is not consumed.
enum class FrameKind { Data, Response, FailedResponse };

struct Frame {
  FrameKind kind = FrameKind::Data;
  std::size_t start = 0;  // position of the marker
  std::size_t payload_start = 0;
  std::size_t payload_length = 0;
  std::size_t end = 0;  // one past the last check byte
};

// What is known of the buffer's first byte when a scan begins.
enum class BufferStart {
  Unknown,        // a fresh or emptied buffer: frames are hunted for
  FrameBoundary,  // the end of a consumed frame: a frame still arriving there holds the scan
  StreamEnded,    // nothing more will arrive: frames are hunted for, nothing is held
};

// Bytes a frame with an L-byte payload takes.
std::size_t frame_size(FrameFormat format, std::size_t payload_length);

// Resumable scan over the first `length` bytes of a buffer. It keeps positions
// only, so the caller passes the bytes to every call (the buffer may move
// between calls as long as those bytes stay the same).
class FrameScanner {
 public:
  FrameScanner(FrameFormat format, std::size_t length, BufferStart start = BufferStart::Unknown)
      : format_(format),
        length_(length),
        in_sync_(start == BufferStart::FrameBoundary),
        may_hold_(start != BufferStart::StreamEnded) {}

  // The next valid frame at or after the current position. Unless the frame is
  // consumed, the scan goes on with the byte after its marker.
  std::optional<Frame> next(std::span<const std::uint8_t> bytes);
  // The frame is used up: the scan goes on after it, and everything up to its
  // end may be trimmed.
  void consume(const Frame& frame);
  // Bytes before this position may be dropped from the buffer (0: none).
  std::size_t consumed_end() const { return consumed_end_; }
  // Whether consumed_end() is the start of the next frame: the consumed frame
  // was found where the stream was known to be (not inside an earlier frame).
  bool consumed_end_is_boundary() const { return consumed_end_is_boundary_; }
  // Whether the scan stopped at a frame still arriving, before the end of the bytes.
  bool held() const { return held_; }
  // From now on next() also gives the complete response frames whose check fails, of those that start at or after
  // `from`: a buffer scanned again gives only those not judged before.
  void report_failed_responses(std::size_t from) { failed_from_ = from; }
  // The first position past the last consumed frame where a frame may still be arriving (a marker whose frame is
  // not all in, the held one too); length() when there is none. What starts there or later may yet turn out to
  // lie inside that frame.
  std::size_t unsettled() const { return unsettled_ ? *unsettled_ : length_; }
  std::size_t length() const { return length_; }
  FrameFormat format() const { return format_; }

 private:
  FrameFormat format_;
  std::size_t length_;
  std::size_t position_ = 0;
  std::size_t consumed_end_ = 0;
  std::size_t frame_end_ = 0;  // the end of the last valid frame found where a frame could start
  bool in_sync_;               // whether the next frame must begin at frame_end_
  bool may_hold_;
  bool consumed_end_is_boundary_ = false;
  bool held_ = false;
  std::optional<std::size_t> failed_from_;  // set: failed response frames starting here or later are given
  std::optional<std::size_t> unsettled_;
};

}  // namespace sensor::core::decoding
