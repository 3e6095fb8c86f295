// Finds response frames (AA | L | payload | CRC-16) in a stream of
// notifications: the command characteristic's, or a universal data stream in
// which responses sit between data frames. Frames may be cut anywhere and
// share notifications; data frames and bytes that start no valid frame are
// skipped. The shared frame scanner does the finding, so responses are framed
// exactly as the decoder frames the universal stream.
//
//   reassembler.append(notification);
//   while (auto payload = reassembler.next()) handle(*payload);
//
// The buffer keeps at most one unfinished frame's worth of bytes past the
// last complete frame, and never more than its cap. Where the last frame
// ended, a frame still arriving holds the scan until its bytes are in (see
// FrameScanner), so a run inside it never passes for a response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/decoding/frame_scanner.hpp"
#include "core/decoding/reassembly_buffer.hpp"

namespace sensor::core::device_protocol {

class ResponseReassembler {
 public:
  static constexpr std::size_t kDefaultCap = 64 * 1024;
  explicit ResponseReassembler(std::size_t cap = kDefaultCap) : buffer_(cap) {}

  // Adds one notification; then call next() until it answers nullopt.
  void append(std::span<const std::uint8_t> notification);
  // The payload of the next response frame, valid until the next call.
  std::optional<std::span<const std::uint8_t>> next();
  void clear();

  std::size_t buffered() const { return buffer_.size(); }
  std::uint64_t overflows() const { return overflows_; }

  // The op (without the response bit) and sequence number of a response frame whose check failed.
  struct FailedFrame {
    std::uint8_t op = 0;
    std::uint8_t seq = 0;
  };
  // Those found since the last take, each once: when its last byte came, or, behind a frame still arriving, when
  // that frame proved to hold none of it; at most kFailedKept of them.
  static constexpr std::size_t kFailedKept = 8;
  std::vector<FailedFrame> take_failed();

 private:
  decoding::ReassemblyBuffer buffer_;
  decoding::FrameScanner scanner_{decoding::FrameFormat::Universal, 0};
  std::uint64_t overflows_ = 0;
  std::vector<FailedFrame> failed_;
  struct FoundFailed {
    std::size_t start = 0;
    FailedFrame frame;
  };
  std::vector<FoundFailed> found_;  // by this scan, not yet known to lie outside every frame
  std::size_t judged_ = 0;          // failed frames starting before it were judged by an earlier scan
  bool at_frame_start_ = false;     // the buffer begins where the last consumed frame ended
};

}  // namespace sensor::core::device_protocol
