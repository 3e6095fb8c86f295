// What one burst of decoding works on: a snapshot of the context's switches,
// its template slots, the impedance lists, the clocks, the log and the output
// that receives finished records and error texts in order.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/decoding/decode_diagnostics.hpp"
#include "core/decoding/sample_codec.hpp"
#include "core/decoding/template_state.hpp"

namespace sensor::core::decoding {

using TemplateSlots = std::array<std::shared_ptr<TemplateState>, kTemplateCount>;

// The latest impedance and saturation block (one entry per channel).
struct ImpedanceLists {
  std::vector<double> impedance;
  std::vector<double> saturation;
  // Impedance packages without device information are reported once.
  bool missing_device_info_reported = false;
};

// A finished outgoing record, before serialisation: the six template fields it
// carries and one slice per channel (channel_count of them, some possibly
// empty). The slices point into the template and live only during the call.
struct RecordView {
  static constexpr std::size_t kMaxChannels = static_cast<std::size_t>(kMaxTemplateChannels);
  std::int64_t data_type = 0;
  std::string_view device_mac;
  double sample_rate = 0.0;
  std::int64_t channel_count = 0;
  std::int64_t min_package_sample_count = 0;
  std::int64_t lost_package_count = 0;
  std::array<std::span<const SampleValue>, kMaxChannels> channels{};
  // The template's samples when the record takes all of them: they may be
  // handed over instead of copied.
  ChannelSamples* whole = nullptr;

  std::span<const std::span<const SampleValue>> channel_slices() const {
    return {channels.data(), static_cast<std::size_t>(channel_count)};
  }
};

// Receives what decoding produces, in the order it is produced.
class DecodeOutput {
 public:
  virtual ~DecodeOutput() = default;
  // A record cut from template `slot`.
  virtual void record(LumetType slot, const RecordView& record) = 0;
  // A text for the error callback ("Incomplete ... packet received").
  virtual void error_text(std::string_view text) = 0;
};

struct DecodeEnv {
  // Snapshot of the context's switches for this burst.
  bool transferring = false;
  std::uint64_t feature_map = 0;
  bool ppg_switch_on = false;
  bool spo2_switch_on = false;
  bool contains_qat6 = false;
  // EEG + ECG + EMG channel counts of the device information; unset without one.
  std::optional<std::int64_t> impedance_channel_count;
  // Whether error texts are wanted (the host passed an error callback).
  bool report_errors = true;

  Diagnostics diag;
  const WallClock* clock = nullptr;
  JumpClock* jump_clock = nullptr;
  TemplateSlots* templates = nullptr;
  ImpedanceLists* impedance = nullptr;
  DecodeOutput* output = nullptr;

  TemplateState& slot(LumetType type) const { return *(*templates)[static_cast<std::size_t>(type)]; }
  ImpedanceView impedance_view() const {
    return {impedance->impedance, impedance->saturation, slot(LumetType::DATA_TYPE_EEG).channel_count};
  }
  void report(std::string_view text) const {
    if (report_errors && output != nullptr) output->error_text(text);
  }
};

}  // namespace sensor::core::decoding
