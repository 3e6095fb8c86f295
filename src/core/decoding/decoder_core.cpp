/*
 * Implements the intake operations on the mutex-guarded decoder state. Every path builds a
 * DecodeEnv from the burst settings and the owner's atomics, hands packages to
 * process_data_package, logs caught failures, and marks progress for the watchdog. Framed streams
 * append to the reassembly buffer and then scan it in three steps: begin_scan, repeated scan calls
 * that return response payloads, and end_scan, which trims the consumed bytes. A BufferScan
 * remembers the buffer's layout and length, so a scan whose buffer changed underneath it is
 * abandoned instead of trimming.
 */
#include "core/decoding/decoder_core.hpp"

#include <exception>
#include <string>

#include "core/decoding/package_decoder.hpp"

namespace sensor::core::decoding {

namespace {

std::string_view scan_failure_text(FrameFormat format) {
  return format == FrameFormat::Universal ? "Unexpected error in universal concat data processing"
                                          : "Unexpected error in concat data processing";
}

}  // namespace

// Stamping progress at construction makes the watchdog start from the creation time rather than 0.
// This call requires clock to be non-null.
DecoderCore::DecoderCore(LogSink* log, const WallClock* clock) : log_(log), clock_(clock) { mark_progress(); }

DecoderState::DecoderState(DecoderCore& owner) : owner_(owner), buffer_(MAX_CONCAT_BUFFER_SIZE) {
  // Every slot is filled, so slot() always has a state to return.
  for (auto& state : templates_) state = std::make_shared<TemplateState>();
}

void DecoderState::replace_slot(LumetType type, std::shared_ptr<TemplateState> state) {
  // A null state is ignored and the slot keeps its current state.
  if (state) templates_[static_cast<std::size_t>(type)] = std::move(state);
}

DecodeEnv DecoderState::environment(const BurstSettings& settings, DecodeOutput& output) {
  DecodeEnv env;
  // The transferring flag is read once here, so a whole burst works with one value.
  env.transferring = owner_.transferring_.load(std::memory_order_relaxed);
  env.feature_map = settings.feature_map;
  env.ppg_switch_on = settings.ppg_switch_on;
  env.spo2_switch_on = settings.spo2_switch_on;
  env.contains_qat6 = settings.contains_qat6;
  env.impedance_channel_count = settings.impedance_channel_count;
  env.report_errors = settings.report_errors;
  env.diag = Diagnostics(owner_.log_, settings.data_log_enabled);
  env.clock = owner_.clock_;
  env.jump_clock = &owner_.jump_clock_;
  env.templates = &templates_;
  env.impedance = &impedance_;
  env.output = &output;
  return env;
}

bool DecoderState::process_plain(const BurstSettings& settings, DecodeOutput& output,
                                 std::span<const std::uint8_t> item) {
  DecodeEnv env = environment(settings, output);
  bool consumed = false;
  try {
    // consumed stays false when the package throws.
    consumed = process_data_package(env, item);
  } catch (const std::exception& failure) {
    env.diag.exception("Unexpected error", failure);
  }
  owner_.mark_progress();
  return consumed;
}

void DecoderState::append(std::span<const std::uint8_t> item) {
  // A true result means the buffer was emptied. Its start then no longer lines up with a frame, so
  // the frame-start and holding flags are reset.
  if (buffer_.append(item)) {
    at_frame_start_ = false;
    holding_ = false;
    Diagnostics(owner_.log_, false)
        .warning("Concat buffer exceeded " + std::to_string(MAX_CONCAT_BUFFER_SIZE) + ", clearing");
  }
  owner_.mark_progress();
}

BufferScan DecoderState::begin_scan(FrameFormat format, bool stream_ended) const {
  // stream_ended wins over a known frame boundary.
  const BufferStart start = stream_ended      ? BufferStart::StreamEnded
                            : at_frame_start_ ? BufferStart::FrameBoundary
                                              : BufferStart::Unknown;
  return BufferScan(format, buffer_.size(), start, buffer_.layout());
}

std::optional<std::span<const std::uint8_t>> DecoderState::scan(const BurstSettings& settings, DecodeOutput& output,
                                                                BufferScan& scan) {
  // A scan is abandoned for good if the buffer's layout changed or it became shorter than when the
  // scan began, for instance after a clear().
  if (scan.aborted_ || scan.layout_ != buffer_.layout() || buffer_.size() < scan.scanner_.length()) {
    scan.aborted_ = true;
    return std::nullopt;
  }
  DecodeEnv env = environment(settings, output);
  // When running_ turns false, the loop ends; frames not yet reached stay unconsumed.
  while (owner_.running_.load(std::memory_order_relaxed)) {
    const std::span<const std::uint8_t> bytes = buffer_.bytes();
    const std::optional<Frame> frame = scan.scanner_.next(bytes);
    if (!frame) break;
    const std::span<const std::uint8_t> payload = bytes.subspan(frame->payload_start, frame->payload_length);
    if (frame->kind == FrameKind::Response) {
      // A response is consumed before returning, so the resumed scan continues after it.
      scan.scanner_.consume(*frame);
      return payload;
    }
    // While not transferring or not dispatching, data frames are passed over without being
    // consumed.
    if (!env.transferring || !settings.dispatch_data) continue;
    try {
      // A false result leaves the frame unconsumed.
      if (process_data_package(env, payload)) scan.scanner_.consume(*frame);
    } catch (const std::exception& failure) {
      // A frame that cannot be handled is dropped so that the frames after it still get their turn.
      env.diag.exception(scan_failure_text(scan.scanner_.format()), failure);
      scan.scanner_.consume(*frame);
    }
  }
  return std::nullopt;
}

void DecoderState::end_scan(BufferScan& scan) {
  // Bytes are trimmed only for a scan that is still valid. The frame-start flag changes only when
  // something was consumed.
  if (!scan.aborted_ && scan.layout_ == buffer_.layout()) {
    const FrameScanner& scanner = scan.scanner_;
    buffer_.drop_front(scanner.consumed_end());
    if (scanner.consumed_end() > 0) at_frame_start_ = scanner.consumed_end_is_boundary();
    holding_ = scanner.held();
  }
  // Marks the scan finished, so a further scan() call on it returns nothing.
  scan.aborted_ = true;
  owner_.mark_progress();
}

void DecoderState::clear() {
  for (auto& state : templates_) {
    state->clear();
    // The pending list is cleared explicitly along with each template's own state.
    state->pending.clear();
  }
  impedance_.impedance.clear();
  impedance_.saturation.clear();
  clear_buffer();
}

void DecoderState::clear_buffer() {
  buffer_.clear();
  at_frame_start_ = false;
  holding_ = false;
}

}  // namespace sensor::core::decoding
