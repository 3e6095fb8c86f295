/*
 * Builds the decoder's template record for each data type, either from a device's configuration or
 * from fixed numbers. It also decides the EMG generation and the EMG/gesture function switch, and
 * checks a finished template against the decoder's bounds. Every template goes through layout,
 * which fills the fields and then clears the record. Some then pass through with_index_length to
 * set the package index length; the others keep the record's default. template_bounds_fault runs
 * separately, on whatever record a caller built.
 */
#include "core/data_context/data_templates.hpp"

#include "core/decoding/decoder_model.hpp"
#include "core/decoding/template_state.hpp"

namespace sensor::core::data_context {

namespace {

using records::DataType;

// The layout fields are set first and clear() is called last, so the returned copy is cleared with
// its layout already in place; the index length is not touched here.
LumetRecord layout(DataType type, double rate, std::int64_t bits, std::int64_t is_signed, std::int64_t channels,
                   std::uint64_t mask, std::int64_t per_record, std::int64_t per_package, double k) {
  LumetRecord record;
  record.data_type = static_cast<std::int64_t>(type);
  record.sample_rate = rate;
  record.resolution_bits = bits;
  record.resolution_signed = is_signed;
  record.channel_count = channels;
  record.channel_mask = mask;
  record.min_package_sample_count = per_record;
  record.package_sample_count = per_package;
  record.k = k;
  record.clear();
  return record;
}

// Takes the record by value and returns the changed copy, so it can wrap a layout() call directly.
LumetRecord with_index_length(LumetRecord record, std::int64_t length) {
  record.package_index_length = length;
  return record;
}

// Returns none inside 1..max; otherwise it returns the text, e.g. a channel count of 0 gives
// "channelCount 0 out of range 1.." followed by the bound.
std::optional<std::string> outside(const char* field, std::int64_t value, std::int64_t max) {
  if (value >= 1 && value <= max) return std::nullopt;
  return std::string(field) + " " + std::to_string(value) + " out of range 1.." + std::to_string(max);
}

}  // namespace

// The prefix match is case-sensitive: "zentor-7" is old, "Zentor-7" is not.
bool is_old_emg_name(std::string_view device_name) {
  for (const std::string_view prefix : kOldEmgNamePrefixes) {
    if (device_name.starts_with(prefix)) return true;
  }
  return false;
}

int emg_function_switch(bool emg_on, bool gesture_on) {
  const int emg_bit = emg_on ? 1 : 0;
  // The gesture bit is masked by emg_on, so (false, true) gives 0 rather than 1, and (true, true)
  // gives (1 << 1) | 1 = 3.
  const int gesture_bit = emg_on && gesture_on ? 1 : 0;
  return (emg_bit << 1) | gesture_bit;
}

// The new generation uses resolution 0, index length 2, and 15 samples per package when
// concatenated or 8 otherwise. The old one takes 7 bits, index length 1 and the device's reported
// batch length. Both use 500 Hz, 8 channels and the reported channel mask.
LumetRecord emg_template(bool new_generation, const RawConfig& reported, std::int64_t package_count, bool concat) {
  if (new_generation) {
    return with_index_length(
        layout(DataType::NTF_EMG, 500, 0, 1, 8, reported.channel_mask, package_count, concat ? 15 : 8, kNewEmgK), 2);
  }
  return with_index_length(
      layout(DataType::NTF_EMG, 500, 7, 1, 8, reported.channel_mask, package_count, reported.batch_len, kOldEmgK), 1);
}

std::optional<LumetRecord> gesture_template(double emg_rate, bool new_generation) {
  // The negated test also turns away NaN. The gesture rate is EMG's divided by 32, e.g. 500
  // becomes 15.625.
  if (!(emg_rate > 0)) return std::nullopt;
  LumetRecord record = layout(DataType::NTF_GEST, emg_rate / 32.0, 0, 0, 1, 1, 1, 1, 1);
  if (!new_generation) record.package_index_length = 1;
  return record;
}

LumetRecord eeg_template(const RawConfig& config, std::int64_t capability_channels, std::int64_t package_count) {
  return layout(DataType::NTF_EEG, config.fs, config.resolution, 1, capability_channels, config.channel_mask,
                package_count, config.batch_len, config.k);
}

LumetRecord ecg_template(const RawConfig& config, std::int64_t package_count) {
  return layout(DataType::NTF_ECG, config.fs, config.resolution, 1, 1, config.channel_mask, package_count,
                config.batch_len, config.k);
}

LumetRecord brth_template(const RawConfig& config) {
  return layout(DataType::NTF_BRTH, config.fs, config.resolution, 1, 1, config.channel_mask, 1, config.batch_len,
                config.k);
}

std::optional<LumetRecord> impedance_template(const LumetRecord& eeg, const LumetRecord& ecg, const LumetRecord& emg) {
  // E.g. 8 EEG, 1 ECG and 8 EMG channels make 17, so the mask is 1 << 16. With no channels at all,
  // nothing is built.
  const std::int64_t channels = eeg.channel_count + ecg.channel_count + emg.channel_count;
  if (channels <= 0) return std::nullopt;
  // The rate comes from the first of EEG, ECG and EMG with a positive rate; it stays 0 when none
  // has one.
  double rate = 0;
  for (const LumetRecord* source : {&eeg, &ecg, &emg}) {
    if (source->sample_rate > 0) {
      rate = source->sample_rate;
      break;
    }
  }
  // Only the highest channel's bit; past 64 channels no bit exists and the bounds check refuses the template.
  const std::uint64_t mask = channels <= 64 ? std::uint64_t{1} << (channels - 1) : 0;
  return layout(DataType::NTF_IMPEDANCE, rate, 0, 0, channels, mask, 1, 1, 1.0);
}

LumetRecord ppg_template(double fs, std::int64_t batch_len, std::int64_t package_count) {
  return layout(DataType::NTF_PPG, fs, 24, 0, 2, 255, package_count, batch_len, 1.0);
}

LumetRecord spo2_template(double period) { return layout(DataType::NTF_SPO2, period, 17, 1, 2, 255, 1, 1, 1.0); }

LumetRecord imu_acc_template(const ImuConfig& config, std::int64_t batch) {
  return layout(DataType::NTF_ACC, config.fs, 16, 1, 3, 255, batch, config.batch_len, config.acc_k);
}

LumetRecord imu_gyro_template(const ImuConfig& config, std::int64_t batch) {
  return layout(DataType::NTF_GYRO, config.fs, 16, 1, 3, 255, batch, config.batch_len, config.gyro_k);
}

LumetRecord imu_quaternion_template(const ImuConfig& config, std::int64_t batch) {
  return layout(DataType::NTF_QUATERNION, config.fs, 31, 1, 4, 14, batch, config.batch_len, decoding::QUAT_SCALE);
}

LumetRecord imu_euler_template(const ImuConfig& config, std::int64_t batch) {
  return with_index_length(layout(DataType::NTF_EULER_DATA, config.fs, 0, 1, 3, 7, batch, config.batch_len, 1.0), 0);
}

LumetRecord euler_template() {
  return with_index_length(layout(DataType::NTF_EULER_DATA, kFixedMotionRate, 32, 0, 3, 7, 1, 1, 1.0), 1);
}

LumetRecord zentor_quat_template() {
  return with_index_length(layout(DataType::NTF_QUATERNION, kFixedMotionRate, 32, 0, 4, 15, 1, 1, 1.0), 1);
}

LumetRecord zentor_acc_template() {
  return with_index_length(layout(DataType::NTF_ACC, kFixedMotionRate, 31, 1, 3, 7, 1, 1, kZentorMotionK), 1);
}

LumetRecord zentor_gyro_template() {
  return with_index_length(layout(DataType::NTF_GYRO, kFixedMotionRate, 31, 1, 3, 7, 1, 1, kZentorMotionK), 1);
}

LumetRecord mag_angle_template() {
  return with_index_length(layout(DataType::NTF_MAG_ANGLE_DATA, kFixedMotionRate, 8, 0, 1, 1, 1, 1, 1.0), 2);
}

std::optional<std::string> template_bounds_fault(const LumetRecord& record) {
  // The checks run in order: channel count, samples per package, samples per record. Only the
  // first fault is returned.
  if (auto fault = outside("channelCount", record.channel_count, decoding::kMaxTemplateChannels)) return fault;
  if (auto fault = outside("packageSampleCount", record.package_sample_count, decoding::kMaxPackageSampleCount)) {
    return fault;
  }
  return outside("minPackageSampleCount", record.min_package_sample_count, decoding::kMaxMinPackageSampleCount);
}

}  // namespace sensor::core::data_context
