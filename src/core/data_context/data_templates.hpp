// The template record each data type gets when a sensor is configured: its
// layout from the device's configuration (or fixed), cleared (no package seen
// yet), and checked
// against the decoder's bounds before it may be stored.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/lumet_record.hpp"

namespace sensor::core::data_context {

using records::LumetRecord;

// --- EMG generations -----------------------------------------------------------

// Sensors of the old EMG generation are told apart by their name.
inline constexpr std::array<std::string_view, 5> kOldEmgNamePrefixes{"zentor", "Pelmo", "ULK-", "VRAN-", "Savric"};
bool is_old_emg_name(std::string_view device_name);

// Scale factors: full scale 4 000 000 / (2^23 - 1) over a gain of 6, and the
// old generation's 8-bit range over a gain of 1200.
inline constexpr double kNewEmgGain = 6;
inline constexpr double kNewEmgK = 0.47683721504655063 / kNewEmgGain;
inline constexpr double kOldEmgK = (125000.0 - (-1250000.0)) / 1200 / 127.0;

// What every EMG sensor is told, whatever it reported.
inline constexpr std::int64_t kDeviceEmgResolution = 8;
inline constexpr std::int64_t kDeviceEmgChannelMask = 255;
inline constexpr std::int64_t kDeviceEmgBatchLen = 128;

// The EMG/gesture function switch: 0 (EMG off), 2 (EMG only) or 3 (both).
int emg_function_switch(bool emg_on, bool gesture_on);

// --- per-type layouts ----------------------------------------------------------

// The numbers of a device's raw-data configuration, already converted.
struct RawConfig {
  double fs = 0;
  std::int64_t resolution = 0;
  std::uint64_t channel_mask = 0;
  std::int64_t batch_len = 0;
  double k = 0;
};

struct ImuConfig {
  double fs = 0;
  std::int64_t batch_len = 0;
  double acc_k = 0;
  double gyro_k = 0;
};

inline constexpr std::uint64_t kImuQuaternionBit = 4;
inline constexpr std::int64_t kPpgPeriod = 1;
inline constexpr std::int64_t kPpgFs = 50;
inline constexpr double kFixedMotionRate = 40;
inline constexpr double kZentorMotionK = 0.0000152587890625;  // 2^-16

LumetRecord emg_template(bool new_generation, const RawConfig& reported, std::int64_t package_count, bool concat);
// None when the EMG rate is 0 or less: no gesture stream without EMG.
std::optional<LumetRecord> gesture_template(double emg_rate, bool new_generation);
LumetRecord eeg_template(const RawConfig& config, std::int64_t capability_channels, std::int64_t package_count);
LumetRecord ecg_template(const RawConfig& config, std::int64_t package_count);
LumetRecord brth_template(const RawConfig& config);
// From the EEG, ECG and EMG templates in place; none when they have no channels.
std::optional<LumetRecord> impedance_template(const LumetRecord& eeg, const LumetRecord& ecg, const LumetRecord& emg);
LumetRecord ppg_template(double fs, std::int64_t batch_len, std::int64_t package_count);
LumetRecord spo2_template(double period);
// The combined IMU package; `batch` is the records' sample count per channel.
LumetRecord imu_acc_template(const ImuConfig& config, std::int64_t batch);
LumetRecord imu_gyro_template(const ImuConfig& config, std::int64_t batch);
LumetRecord imu_quaternion_template(const ImuConfig& config, std::int64_t batch);
LumetRecord imu_euler_template(const ImuConfig& config, std::int64_t batch);
// The separate 40 Hz notifications.
LumetRecord euler_template();
LumetRecord zentor_quat_template();
LumetRecord zentor_acc_template();
LumetRecord zentor_gyro_template();
LumetRecord mag_angle_template();

// Numbers from a device or a recording size the decoder's lists, so a template
// is stored only within the decoder's bounds (1..64 channels, 1..4096 samples
// per package, 1..65535 samples per record). The fault as text, or none.
std::optional<std::string> template_bounds_fault(const LumetRecord& record);

}  // namespace sensor::core::data_context
