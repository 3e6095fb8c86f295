// The 1024-byte configuration record of a recording (layout version 2): what a
// replay needs to rebuild a data context's decoding. Little-endian, every field
// at its natural alignment, every gap an explicit reserved field written as
// zero. Text fields are char[N]: raw bytes cut to N - 1 and NUL-padded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace sensor::core::recording {

inline constexpr std::size_t kConfigPayloadSize = 1024;
inline constexpr std::uint32_t kConfigMagic = 0x47464342;  // "BCFG" in file order
inline constexpr std::uint32_t kConfigVersion = 2;
inline constexpr std::size_t kConfigSlotCount = 14;  // one per data-type slot of a data context
inline constexpr std::size_t kDeviceInfoKindCount =
    12;  // Ppg, Spo2, Impe, Emg, Eeg, Ecg, Acc, Gyro, Brth, MagAngle, Euler, Quat

// Byte offsets of the version-2 payload.
namespace config_layout {
inline constexpr std::size_t kMagic = 0;
inline constexpr std::size_t kVersion = 4;
inline constexpr std::size_t kDeviceMac = 8;
inline constexpr std::size_t kDeviceMacSize = 18;
inline constexpr std::size_t kIsUniversalStream = 26;
inline constexpr std::size_t kIsNewEmg = 27;
inline constexpr std::size_t kIsContainQat6 = 28;
inline constexpr std::size_t kPpgModel = 29;
inline constexpr std::size_t kChipType = 32;
inline constexpr std::size_t kFeatureMap = 40;
inline constexpr std::size_t kNotifyDataFlag = 48;
inline constexpr std::size_t kDeviceName = 56;
inline constexpr std::size_t kTextSize = 32;
inline constexpr std::size_t kHeaderBlockSize = 88;

inline constexpr std::size_t kDeviceInfo = 88;
inline constexpr std::size_t kInfoDeviceName = kDeviceInfo + 0;
inline constexpr std::size_t kInfoModelName = kDeviceInfo + 32;
inline constexpr std::size_t kInfoHardwareVersion = kDeviceInfo + 64;
inline constexpr std::size_t kInfoFirmwareVersion = kDeviceInfo + 96;
inline constexpr std::size_t kInfoMtuSize = kDeviceInfo + 128;
inline constexpr std::size_t kInfoChannelCounts = kDeviceInfo + 130;
inline constexpr std::size_t kInfoSampleRates = kDeviceInfo + 142;
inline constexpr std::size_t kDeviceInfoBlockSize = 200;

inline constexpr std::size_t kSlots = 288;
inline constexpr std::size_t kSlotSize = 48;
inline constexpr std::size_t kSlotSampleRate = 0;
inline constexpr std::size_t kSlotK = 8;
inline constexpr std::size_t kSlotChannelMask = 16;
inline constexpr std::size_t kSlotDataType = 24;
inline constexpr std::size_t kSlotTypeIndex = 28;
inline constexpr std::size_t kSlotChannelCount = 29;
inline constexpr std::size_t kSlotPackageIndexLength = 30;
inline constexpr std::size_t kSlotResolutionBits = 31;
inline constexpr std::size_t kSlotResolutionSigned = 32;
inline constexpr std::size_t kSlotPackageSampleCount = 36;
inline constexpr std::size_t kSlotMinPackageSampleCount = 38;

// Everything a version-2 decoder reads; the rest up to 1024 is reserved.
inline constexpr std::size_t kUsedSize = kSlots + kConfigSlotCount * kSlotSize;

static_assert(kDeviceInfo == kHeaderBlockSize);
static_assert(kInfoSampleRates + 2 * kDeviceInfoKindCount + 34 == kDeviceInfo + kDeviceInfoBlockSize);
static_assert(kSlots == kDeviceInfo + kDeviceInfoBlockSize);
static_assert(kSlotMinPackageSampleCount + 2 + 8 == kSlotSize);
static_assert(kUsedSize == 960 && kUsedSize <= kConfigPayloadSize);
}  // namespace config_layout

struct BinDeviceInfo {
  std::string device_name;
  std::string model_name;
  std::string hardware_version;
  std::string firmware_version;
  std::uint16_t mtu_size = 0;
  std::array<std::uint8_t, kDeviceInfoKindCount> channel_counts{};
  std::array<std::uint16_t, kDeviceInfoKindCount> sample_rates{};
};

// One data-type slot; a slot left at its defaults is stored as 48 zero bytes.
struct BinLumetConfig {
  double sample_rate = 0.0;
  double k = 0.0;
  std::uint64_t channel_mask = 0;
  std::int32_t data_type = 0;
  std::uint8_t type_index = 0;
  std::uint8_t channel_count = 0;
  std::uint8_t package_index_length = 0;
  std::uint8_t resolution_bits = 0;
  std::uint8_t resolution_signed = 0;
  std::uint16_t package_sample_count = 0;
  std::uint16_t min_package_sample_count = 0;

  // Slots without both counts describe no data type and are left out when decoded.
  bool configured() const { return channel_count > 0 && package_sample_count > 0; }
};

struct BinReplayConfig {
  std::uint32_t version = kConfigVersion;
  std::string device_mac;
  bool is_universal_stream = false;
  bool is_new_emg = false;
  bool is_contain_qat6 = false;
  std::uint8_t ppg_model = 0;
  std::int32_t chip_type = -1;
  std::int64_t feature_map = 0;
  std::int64_t notify_data_flag = 0;
  std::string device_name;
  BinDeviceInfo device_info;
  std::array<BinLumetConfig, kConfigSlotCount> droviks{};
};

using ConfigPayload = std::array<std::uint8_t, kConfigPayloadSize>;

// Writes magic and kConfigVersion whatever config.version says.
ConfigPayload encode_config(const BinReplayConfig& config);

struct ConfigPrefix {
  std::uint32_t magic = 0;
  std::uint32_t version = 0;
};

// The magic and version of a payload, or nothing when it is shorter than 1024 bytes.
std::optional<ConfigPrefix> read_config_prefix(std::span<const std::uint8_t> payload);

// Decodes the version-2 layout; every byte pattern decodes. Needs at least
// config_layout::kUsedSize bytes (fewer give nothing).
std::optional<BinReplayConfig> decode_config_v2(std::span<const std::uint8_t> payload);

}  // namespace sensor::core::recording
