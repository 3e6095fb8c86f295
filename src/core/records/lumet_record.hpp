// The decoded-data records in plain C++: one sample value, the samples of a
// batch channel by channel, and the batch record itself. The Python records of
// sensor.drovik store exactly these values, so a batch built here is handed to
// Python without converting it sample by sample.
//
// Fields hold the full width that the Python records allow (64-bit integers,
// doubles); the narrower widths of the wire table are checked when a record is
// encoded (lumet_wire.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sensor::core::records {

// The sensor's package type codes that a batch can carry.
enum class DataType : std::uint8_t {
  NTF_ACC = 1,
  NTF_GYRO = 2,
  NTF_EULER_DATA = 4,
  NTF_QUATERNION = 5,
  NTF_GEST = 7,
  NTF_EMG = 8,
  NTF_MAG_ANGLE_DATA = 13,
  NTF_EEG = 16,
  NTF_ECG = 17,
  NTF_IMPEDANCE = 18,
  NTF_IMU = 19,
  NTF_ADS = 20,
  NTF_BRTH = 21,
  NTF_IMPEDANCE_EXT = 22,
  NTF_SPO2 = 23,
  NTF_PPG = 24,
};

constexpr bool is_data_type(std::int64_t value) {
  switch (value) {
    case 1:
    case 2:
    case 4:
    case 5:
    case 7:
    case 8:
    case 13:
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
    case 22:
    case 23:
    case 24: return true;
    default: return false;
  }
}

// One decoded value of one channel.
struct SampleValue {
  std::int64_t time_stamp_ms = 0;
  std::int64_t channel_index = 0;
  std::int64_t sample_index = 0;
  std::int64_t raw_data = 0;
  double data = 0.0;
  double impedance = 0.0;
  double saturation = 0.0;
  bool is_lost = false;

  friend bool operator==(const SampleValue&, const SampleValue&) = default;
};

// The samples of a batch, one contiguous array per channel. Emptying keeps
// every channel's capacity, so a decoder that reuses one ChannelSamples (and
// reserves the batch size once) allocates nothing in the steady state.
class ChannelSamples {
 public:
  // Sets the number of channels; every channel is empty afterwards.
  void reset(std::size_t channel_count) {
    if (channels_.size() < channel_count) channels_.resize(channel_count);
    for (std::size_t c = 0; c < channel_count; ++c) channels_[c].clear();
    used_ = channel_count;
  }
  // No channels at all (capacity kept).
  void clear() { reset(0); }

  // Calls f(vector) for every channel vector, in use or kept for reuse.
  template <typename F>
  void for_each_storage(F&& f) const {
    for (const std::vector<SampleValue>& channel : channels_) f(channel);
  }

  // Reserves room for `channels` channels, so that adding them allocates once.
  void reserve_channels(std::size_t channels) { channels_.reserve(channels); }

  // Reserves room for `samples` values in each channel in use.
  void reserve_per_channel(std::size_t samples) {
    for (std::size_t c = 0; c < used_; ++c) channels_[c].reserve(samples);
  }

  // Appends one empty channel and returns it.
  std::vector<SampleValue>& add_channel() {
    if (channels_.size() == used_) channels_.emplace_back();
    auto& channel = channels_[used_++];
    channel.clear();
    return channel;
  }

  std::size_t channel_count() const { return used_; }
  std::vector<SampleValue>& channel(std::size_t c) { return channels_[c]; }
  std::span<const SampleValue> channel(std::size_t c) const { return channels_[c]; }

  std::size_t sample_count() const {
    std::size_t total = 0;
    for (std::size_t c = 0; c < used_; ++c) total += channels_[c].size();
    return total;
  }

  friend bool operator==(const ChannelSamples& a, const ChannelSamples& b) {
    if (a.used_ != b.used_) return false;
    for (std::size_t c = 0; c < a.used_; ++c) {
      if (a.channels_[c] != b.channels_[c]) return false;
    }
    return true;
  }

 private:
  std::vector<std::vector<SampleValue>> channels_;
  std::size_t used_ = 0;
};

inline constexpr std::int64_t kDefaultDataType = static_cast<std::int64_t>(DataType::NTF_EEG);
inline constexpr std::int64_t kDefaultPackageIndexLength = 2;

// One batch of one data type from one sensor, with the stream configuration
// and the package counters the decoder keeps. `data_type` holds any integer;
// only the members of DataType are valid on the wire.
struct LumetRecord {
  std::string device_mac;  // UTF-8
  std::int64_t data_type = kDefaultDataType;
  double sample_rate = 0.0;
  std::int64_t channel_count = 0;
  std::int64_t package_sample_count = 0;
  std::int64_t package_index_length = kDefaultPackageIndexLength;
  ChannelSamples channel_samples;
  std::int64_t last_package_counter = 0;
  std::int64_t last_package_index = 0;
  std::int64_t lost_package_count = 0;
  std::int64_t resolution_bits = 0;
  std::int64_t resolution_signed = 0;
  std::uint64_t channel_mask = 0;
  std::int64_t min_package_sample_count = 0;
  double k = 0.0;

  // Every field back to its default; the sample storage keeps its capacity.
  void reset() {
    device_mac.clear();
    data_type = kDefaultDataType;
    sample_rate = 0.0;
    channel_count = 0;
    package_sample_count = 0;
    package_index_length = kDefaultPackageIndexLength;
    channel_samples.clear();
    last_package_counter = 0;
    last_package_index = 0;
    lost_package_count = 0;
    resolution_bits = 0;
    resolution_signed = 0;
    channel_mask = 0;
    min_package_sample_count = 0;
    k = 0.0;
  }

  // Drops the samples and restarts package counting (-1: no package seen yet);
  // the stream configuration stays.
  void clear() {
    channel_samples.clear();
    last_package_counter = -1;
    last_package_index = 0;
    lost_package_count = 0;
  }

  friend bool operator==(const LumetRecord&, const LumetRecord&) = default;
};

}  // namespace sensor::core::records
