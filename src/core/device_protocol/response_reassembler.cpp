#include "core/device_protocol/response_reassembler.hpp"

#include <algorithm>

namespace sensor::core::device_protocol {

using namespace decoding;  // framing and checksums

namespace {
// A byte this far from the end would have begun a complete frame had it
// begun a valid one, so it can go.
constexpr std::size_t kLongestFrame = 255 + 4;
}  // namespace

void ResponseReassembler::append(std::span<const std::uint8_t> notification) {
  if (buffer_.append(notification)) {
    ++overflows_;
    at_frame_start_ = false;
  }
  scanner_ = FrameScanner(FrameFormat::Universal, buffer_.size(),
                          at_frame_start_ ? BufferStart::FrameBoundary : BufferStart::Unknown);
}

std::optional<std::span<const std::uint8_t>> ResponseReassembler::next() {
  const std::span<const std::uint8_t> bytes = buffer_.bytes();
  while (const std::optional<Frame> frame = scanner_.next(bytes)) {
    scanner_.consume(*frame);
    if (frame->kind == FrameKind::Response) return bytes.subspan(frame->payload_start, frame->payload_length);
  }
  const std::size_t undecided = bytes.size() > kLongestFrame - 1 ? bytes.size() - (kLongestFrame - 1) : 0;
  const std::size_t trimmed = std::max(scanner_.consumed_end(), undecided);
  buffer_.drop_front(trimmed);
  if (trimmed > scanner_.consumed_end()) {
    at_frame_start_ = false;
  } else if (trimmed > 0) {
    at_frame_start_ = scanner_.consumed_end_is_boundary();
  }
  scanner_ = FrameScanner(FrameFormat::Universal, 0);
  return std::nullopt;
}

void ResponseReassembler::clear() {
  buffer_.clear();
  at_frame_start_ = false;
  scanner_ = FrameScanner(FrameFormat::Universal, 0);
}

}  // namespace sensor::core::device_protocol
