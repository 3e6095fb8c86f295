#include "core/device_protocol/response_reassembler.hpp"

#include <algorithm>
#include <utility>

#include "core/device_protocol/messages.hpp"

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
    judged_ = 0;
  }
  scanner_ = FrameScanner(FrameFormat::Universal, buffer_.size(),
                          at_frame_start_ ? BufferStart::FrameBoundary : BufferStart::Unknown);
  scanner_.report_failed_responses(judged_);
}

std::optional<std::span<const std::uint8_t>> ResponseReassembler::next() {
  const std::span<const std::uint8_t> bytes = buffer_.bytes();
  while (const std::optional<Frame> frame = scanner_.next(bytes)) {
    const std::span<const std::uint8_t> payload = bytes.subspan(frame->payload_start, frame->payload_length);
    if (frame->kind == FrameKind::FailedResponse) {
      // Only what names a command can be told apart from bytes that merely look like a frame.
      const std::optional<ResponseHeader> header = parse_response(payload);
      if (header && failed_.size() + found_.size() < kFailedKept)
        found_.push_back({frame->start, {header->op, header->seq}});
      continue;
    }
    scanner_.consume(*frame);
    if (frame->kind == FrameKind::Response) return payload;
  }
  // A frame still arriving may hold what failed after its start (a data frame's samples can look like an answer):
  // those wait for a scan that sees it whole.
  const std::size_t unsettled = scanner_.unsettled();
  for (const FoundFailed& found : found_) {
    if (found.start < unsettled) failed_.push_back(found.frame);
  }
  found_.clear();
  judged_ = std::max(judged_, unsettled);  // a spent scan (length 0) moves nothing
  const std::size_t undecided = bytes.size() > kLongestFrame - 1 ? bytes.size() - (kLongestFrame - 1) : 0;
  const std::size_t trimmed = std::max(scanner_.consumed_end(), undecided);
  buffer_.drop_front(trimmed);
  judged_ -= std::min(judged_, trimmed);
  if (trimmed > scanner_.consumed_end()) {
    at_frame_start_ = false;
  } else if (trimmed > 0) {
    at_frame_start_ = scanner_.consumed_end_is_boundary();
  }
  scanner_ = FrameScanner(FrameFormat::Universal, 0);
  return std::nullopt;
}

std::vector<ResponseReassembler::FailedFrame> ResponseReassembler::take_failed() { return std::exchange(failed_, {}); }

void ResponseReassembler::clear() {
  buffer_.clear();
  found_.clear();
  judged_ = 0;
  at_frame_start_ = false;
  scanner_ = FrameScanner(FrameFormat::Universal, 0);
}

}  // namespace sensor::core::device_protocol
