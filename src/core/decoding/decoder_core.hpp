// The decoding state of one device data context and its intake operations:
// the 14 template slots, the impedance lists, the reassembly buffer, the
// flags and clocks that other threads read, and the plain, concatenated and
// universal intake.
//
// Locking: one mutex per context guards the templates, the impedance lists
// and the buffer (DecoderState), which are reached only through the guard that
// lock() returns. The flags and clocks are atomics and need no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "core/decoding/decode_env.hpp"
#include "core/decoding/frame_scanner.hpp"
#include "core/decoding/reassembly_buffer.hpp"

namespace sensor::core::decoding {

// The context's switches as read once at the start of a burst.
struct BurstSettings {
  std::uint64_t feature_map = 0;
  bool ppg_switch_on = false;
  bool spo2_switch_on = false;
  bool contains_qat6 = false;
  std::optional<std::int64_t> impedance_channel_count;
  bool data_log_enabled = false;  // the DATA switch
  bool report_errors = true;
  // Off: framed data packages are left alone and only response frames come out
  // (rescuing the responses of a stream that is about to be dropped).
  bool dispatch_data = true;
};

// One scan of the reassembly buffer, resumable after each response frame.
class BufferScan {
 public:
  BufferScan(FrameFormat format, std::size_t length, BufferStart start, std::uint64_t layout)
      : scanner_(format, length, start), layout_(layout) {}

 private:
  friend class DecoderState;
  FrameScanner scanner_;
  std::uint64_t layout_;
  bool aborted_ = false;
};

class DecoderCore;

// The state that the context's mutex guards, with the operations on it: the
// template slots, the impedance lists and the reassembly buffer. Reached only
// through DecoderCore::lock().
class DecoderState {
 public:
  DecoderState(const DecoderState&) = delete;
  DecoderState& operator=(const DecoderState&) = delete;

  // The template slots; a slot is replaced whole by a new configuration.
  TemplateState& slot(LumetType type) { return *templates_[static_cast<std::size_t>(type)]; }
  std::shared_ptr<TemplateState> shared_slot(LumetType type) const {
    return templates_[static_cast<std::size_t>(type)];
  }
  void replace_slot(LumetType type, std::shared_ptr<TemplateState> state);
  ImpedanceLists& impedance_lists() { return impedance_; }
  const ReassemblyBuffer& buffer() const { return buffer_; }

  // Plain stream: the notification is one package. Failures are logged and
  // the stream goes on.
  bool process_plain(const BurstSettings& settings, DecodeOutput& output, std::span<const std::uint8_t> item);

  // Framed streams: appends one notification to the reassembly buffer,
  // emptying it first (with a warning) when it holds more than the cap.
  void append(std::span<const std::uint8_t> item);

  // Scans the buffer as it is now. scan() decodes data frames (only while
  // transferring) and stops at each valid response frame, whose payload it
  // returns (valid until the next call on this state); the response counts as
  // consumed. An empty result ends the scan; then end_scan() trims everything
  // up to the last consumed frame. A frame whose handling fails is logged and
  // consumed. A clear() between calls ends the scan without a trim.
  // A buffer trimmed at the end of a frame starts at a frame: a frame still
  // arriving there holds the scan (see FrameScanner). With `stream_ended`
  // nothing more will arrive, so nothing is held.
  BufferScan begin_scan(FrameFormat format, bool stream_ended = false) const;
  std::optional<std::span<const std::uint8_t>> scan(const BurstSettings& settings, DecodeOutput& output,
                                                    BufferScan& scan);
  void end_scan(BufferScan& scan);
  // Whether the last scan stopped at a frame still arriving, with bytes behind
  // it that a scan at the stream's end must still look at.
  bool holding() const { return holding_; }

  // Drops every record's samples and index state, the pending lists, the
  // impedance lists and the buffer; configurations, flags and clocks stay.
  void clear();
  // Empties only the reassembly buffer (the watchdog's purge of a stalled backlog).
  void clear_buffer();

  // What the decoders work on during one burst (for calls below the intake).
  DecodeEnv environment(const BurstSettings& settings, DecodeOutput& output);

 private:
  friend class DecoderCore;
  explicit DecoderState(DecoderCore& owner);

  DecoderCore& owner_;
  TemplateSlots templates_;
  ImpedanceLists impedance_;
  ReassemblyBuffer buffer_;
  bool at_frame_start_ = false;  // the buffer begins where the last consumed frame ended
  bool holding_ = false;
};

class DecoderCore {
 public:
  DecoderCore(LogSink* log, const WallClock* clock);
  DecoderCore(const DecoderCore&) = delete;
  DecoderCore& operator=(const DecoderCore&) = delete;

  // The guarded state, for as long as the guard lives. Never held while
  // waiting for the host.
  class Locked {
   public:
    DecoderState* operator->() const { return state_; }
    DecoderState& operator*() const { return *state_; }

   private:
    friend class DecoderCore;
    Locked(std::mutex& mutex, DecoderState& state) : lock_(mutex), state_(&state) {}
    Locked(std::unique_lock<std::mutex> lock, DecoderState& state) : lock_(std::move(lock)), state_(&state) {}
    std::unique_lock<std::mutex> lock_;
    DecoderState* state_;
  };
  Locked lock() { return Locked(mutex_, state_); }
  // The guard when the state is free now; nothing when another thread holds it.
  std::optional<Locked> try_lock() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Locked(std::move(lock), state_);
  }

  // Flags and clocks shared with other threads: atomics, read without the lock.
  std::atomic<bool>& transferring() { return transferring_; }
  std::atomic<bool>& running() { return running_; }
  JumpClock& jump_clock() { return jump_clock_; }
  double last_progress_time() const { return last_progress_.load(std::memory_order_relaxed); }
  void mark_progress() { last_progress_.store(clock_->now(), std::memory_order_relaxed); }
  void set_last_progress_time(double time) { last_progress_.store(time, std::memory_order_relaxed); }

 private:
  friend class DecoderState;
  LogSink* log_;
  const WallClock* clock_;
  std::mutex mutex_;
  std::atomic<bool> transferring_{false};
  std::atomic<bool> running_{true};
  JumpClock jump_clock_;
  std::atomic<double> last_progress_{0.0};
  DecoderState state_{*this};
};

}  // namespace sensor::core::decoding
