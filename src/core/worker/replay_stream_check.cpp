/*
 * Judges whether the DATA payloads after each configuration are frames of the stream kind that
 * configuration names. fed() gathers up to kStreamCheckBytes of them, and judge() runs once that
 * much has come, at the next configuration, or at the recording's end. The kind the data show is
 * the frame format whose whole frames cover more than half the bytes. judge() then clears the
 * gathered bytes and the kind, so each configuration is judged at most once.
 */
#include "core/worker/replay_stream_check.hpp"

#include <algorithm>

#include "core/decoding/frame_scanner.hpp"

namespace sensor::core::worker {

namespace {

using decoding::FrameFormat;

// Bytes of `data` inside valid frames of `format`, each frame taken whole.
std::size_t covered(std::span<const std::uint8_t> data, FrameFormat format) {
  decoding::FrameScanner scanner(format, data.size(), decoding::BufferStart::StreamEnded);
  std::size_t bytes = 0;
  while (const auto frame = scanner.next(data)) {
    bytes += frame->end - frame->start;
    scanner.consume(*frame);
  }
  return bytes;
}

// Data of a framed kind hold this many bytes of its frames at least, but for a piece of a frame at the end.
const std::size_t kFramedDataJudged = 2 * decoding::frame_size(FrameFormat::Universal, 255);

std::string frames_of(StreamKind kind) {
  return kind == StreamKind::Universal ? "frames of a universal stream" : "frames of a concatenated stream";
}

std::string configuration_text(StreamKind configured, StreamKind other) {
  if (configured == StreamKind::Universal || other == StreamKind::Universal) {
    return configured == StreamKind::Universal ? "is_universal_stream 1" : "is_universal_stream 0";
  }
  return configured == StreamKind::Concatenated ? "notify_data_flag with DNF_CONCAT_BLE"
                                                : "notify_data_flag without DNF_CONCAT_BLE";
}

std::string contradiction(StreamKind configured, StreamKind shown) {
  return configuration_text(configured, shown) + ", but its data are " + frames_of(shown);
}

std::string no_frames(StreamKind configured) {
  return configuration_text(configured, configured) + ", but its data are not " + frames_of(configured);
}

}  // namespace

std::optional<StreamKind> framed_kind(std::span<const std::uint8_t> data) {
  const std::size_t universal = covered(data, FrameFormat::Universal);
  const std::size_t concatenated = covered(data, FrameFormat::Concatenated);
  const std::size_t most = std::max(universal, concatenated);
  // Coverage of exactly half counts as no kind: of 100 bytes, 50 covered gives none and 51 gives a
  // kind.
  if (most * 2 <= data.size()) return std::nullopt;
  // When both formats cover more than half, a tie goes to universal.
  return universal >= concatenated ? StreamKind::Universal : StreamKind::Concatenated;
}

std::optional<std::string> RecordedStreamCheck::configured(StreamKind kind) {
  std::optional<std::string> verdict = judge();
  // The verdict is on the previous configuration's data, so judge() runs before kind_ is replaced.
  kind_ = kind;
  return verdict;
}

std::optional<std::string> RecordedStreamCheck::fed(std::span<const std::uint8_t> payload) {
  if (!kind_) return std::nullopt;
  const std::size_t room = kStreamCheckBytes - gathered_.size();
  // Only the room left is copied, so gathered_ never grows past kStreamCheckBytes.
  gathered_.insert(gathered_.end(), payload.begin(), payload.begin() + std::min(room, payload.size()));
  if (gathered_.size() < kStreamCheckBytes) return std::nullopt;
  return judge();
}

std::optional<std::string> RecordedStreamCheck::ended() { return judge(); }

std::optional<std::string> RecordedStreamCheck::judge() {
  std::optional<std::string> verdict;
  if (kind_ && !gathered_.empty()) {
    const std::optional<StreamKind> shown = framed_kind(gathered_);
    if (shown && *shown != *kind_) {
      verdict = contradiction(*kind_, *shown);
    } else if (!shown && *kind_ != StreamKind::Plain && gathered_.size() >= kFramedDataJudged) {
      verdict = no_frames(*kind_);
    }
  }
  kind_.reset();
  gathered_.clear();
  // Asks to release the buffer's capacity between configurations, not just to empty it.
  gathered_.shrink_to_fit();
  return verdict;
}

}  // namespace sensor::core::worker
