/*
 * Lays out a BinReplayConfig in the fixed 1024-byte version-2 payload and reads it back, placing
 * each field at its config_layout offset. encode_config starts from an all-zero array and writes
 * only the fields, so reserved gaps and the tail past kUsedSize stay zero. read_config_prefix
 * yields just the magic and version, so a caller can choose a decoder. decode_config_v2 fills
 * every field without checking the magic or version. Text goes through put_text and take_text, and
 * slots through put_slot and take_slot, each pair reading the offsets the other writes.
 */
#include "core/recording/replay_config.hpp"

#include "core/little_endian.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace sensor::core::recording {

namespace {

namespace layout = config_layout;

// Copies at most size - 1 bytes into a field that is already zero, so at least one NUL always ends
// it: a 40-byte name in a 32-byte field keeps its first 31 bytes. The cut is by bytes, so a
// multi-byte UTF-8 character can be split. size must be at least 1.
void put_text(std::uint8_t* field, std::size_t size, std::string_view text) {
  const std::size_t count = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), count);  // the rest of the field stays NUL
}

std::string take_text(const std::uint8_t* field, std::size_t size) {
  // Text ends at the first NUL. A field with no NUL yields all size bytes, and "AB" followed by
  // zeros yields "AB".
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(field, 0, size));
  return std::string(reinterpret_cast<const char*>(field),
                     end != nullptr ? static_cast<std::size_t>(end - field) : size);
}

// Bytes 33 to 35 and 40 to 47 of the slot are never written, so they stay zero.
void put_slot(std::uint8_t* slot, const BinLumetConfig& entry) {
  store_le_double(slot + layout::kSlotSampleRate, entry.sample_rate);
  store_le_double(slot + layout::kSlotK, entry.k);
  store_le(slot + layout::kSlotChannelMask, entry.channel_mask);
  store_le(slot + layout::kSlotDataType, entry.data_type);
  slot[layout::kSlotTypeIndex] = entry.type_index;
  slot[layout::kSlotChannelCount] = entry.channel_count;
  slot[layout::kSlotPackageIndexLength] = entry.package_index_length;
  slot[layout::kSlotResolutionBits] = entry.resolution_bits;
  slot[layout::kSlotResolutionSigned] = entry.resolution_signed;
  store_le(slot + layout::kSlotPackageSampleCount, entry.package_sample_count);
  store_le(slot + layout::kSlotMinPackageSampleCount, entry.min_package_sample_count);
}

BinLumetConfig take_slot(const std::uint8_t* slot) {
  BinLumetConfig entry;
  entry.sample_rate = load_le_double(slot + layout::kSlotSampleRate);
  entry.k = load_le_double(slot + layout::kSlotK);
  entry.channel_mask = load_le<std::uint64_t>(slot + layout::kSlotChannelMask);
  entry.data_type = load_le<std::int32_t>(slot + layout::kSlotDataType);
  entry.type_index = slot[layout::kSlotTypeIndex];
  entry.channel_count = slot[layout::kSlotChannelCount];
  entry.package_index_length = slot[layout::kSlotPackageIndexLength];
  entry.resolution_bits = slot[layout::kSlotResolutionBits];
  entry.resolution_signed = slot[layout::kSlotResolutionSigned];
  entry.package_sample_count = load_le<std::uint16_t>(slot + layout::kSlotPackageSampleCount);
  entry.min_package_sample_count = load_le<std::uint16_t>(slot + layout::kSlotMinPackageSampleCount);
  return entry;
}

}  // namespace

ConfigPayload encode_config(const BinReplayConfig& config) {
  ConfigPayload out{};
  std::uint8_t* p = out.data();
  store_le(p + layout::kMagic, kConfigMagic);
  store_le(p + layout::kVersion, kConfigVersion);
  put_text(p + layout::kDeviceMac, layout::kDeviceMacSize, config.device_mac);
  // Flags are stored as 0 or 1; decoding treats any nonzero byte as true.
  p[layout::kIsUniversalStream] = config.is_universal_stream ? 1 : 0;
  p[layout::kIsNewEmg] = config.is_new_emg ? 1 : 0;
  p[layout::kIsContainQat6] = config.is_contain_qat6 ? 1 : 0;
  p[layout::kPpgModel] = config.ppg_model;
  store_le(p + layout::kChipType, config.chip_type);
  store_le(p + layout::kFeatureMap, config.feature_map);
  store_le(p + layout::kNotifyDataFlag, config.notify_data_flag);
  put_text(p + layout::kDeviceName, layout::kTextSize, config.device_name);

  const BinDeviceInfo& info = config.device_info;
  put_text(p + layout::kInfoDeviceName, layout::kTextSize, info.device_name);
  put_text(p + layout::kInfoModelName, layout::kTextSize, info.model_name);
  put_text(p + layout::kInfoHardwareVersion, layout::kTextSize, info.hardware_version);
  put_text(p + layout::kInfoFirmwareVersion, layout::kTextSize, info.firmware_version);
  store_le(p + layout::kInfoMtuSize, info.mtu_size);
  // Channel counts take one byte per kind from offset 218, and sample rates two bytes each from
  // offset 230, so kind i's rate sits at 230 + 2i.
  for (std::size_t i = 0; i < kDeviceInfoKindCount; ++i) {
    p[layout::kInfoChannelCounts + i] = info.channel_counts[i];
    store_le(p + layout::kInfoSampleRates + 2 * i, info.sample_rates[i]);
  }

  // Slot i starts at 288 + 48i, so the last slot (i = 13) ends at 288 + 672 = 960, which is
  // kUsedSize.
  for (std::size_t i = 0; i < kConfigSlotCount; ++i)
    put_slot(p + layout::kSlots + layout::kSlotSize * i, config.droviks[i]);
  return out;
}

std::optional<ConfigPrefix> read_config_prefix(std::span<const std::uint8_t> payload) {
  // Requires the full 1024 bytes even though only the first 8 are read, while decode_config_v2
  // accepts 960.
  if (payload.size() < kConfigPayloadSize) return std::nullopt;
  return ConfigPrefix{load_le<std::uint32_t>(payload.data() + layout::kMagic),
                      load_le<std::uint32_t>(payload.data() + layout::kVersion)};
}

std::optional<BinReplayConfig> decode_config_v2(std::span<const std::uint8_t> payload) {
  // Nothing past offset 960 is read, so a payload of exactly 960 bytes decodes.
  if (payload.size() < layout::kUsedSize) return std::nullopt;
  const std::uint8_t* p = payload.data();
  BinReplayConfig config;
  // The version is taken from the payload rather than set to kConfigVersion, so the caller sees
  // what was stored.
  config.version = load_le<std::uint32_t>(p + layout::kVersion);
  config.device_mac = take_text(p + layout::kDeviceMac, layout::kDeviceMacSize);
  config.is_universal_stream = p[layout::kIsUniversalStream] != 0;
  config.is_new_emg = p[layout::kIsNewEmg] != 0;
  config.is_contain_qat6 = p[layout::kIsContainQat6] != 0;
  config.ppg_model = p[layout::kPpgModel];
  config.chip_type = load_le<std::int32_t>(p + layout::kChipType);
  config.feature_map = load_le<std::int64_t>(p + layout::kFeatureMap);
  config.notify_data_flag = load_le<std::int64_t>(p + layout::kNotifyDataFlag);
  config.device_name = take_text(p + layout::kDeviceName, layout::kTextSize);

  BinDeviceInfo& info = config.device_info;
  info.device_name = take_text(p + layout::kInfoDeviceName, layout::kTextSize);
  info.model_name = take_text(p + layout::kInfoModelName, layout::kTextSize);
  info.hardware_version = take_text(p + layout::kInfoHardwareVersion, layout::kTextSize);
  info.firmware_version = take_text(p + layout::kInfoFirmwareVersion, layout::kTextSize);
  info.mtu_size = load_le<std::uint16_t>(p + layout::kInfoMtuSize);
  for (std::size_t i = 0; i < kDeviceInfoKindCount; ++i) {
    info.channel_counts[i] = p[layout::kInfoChannelCounts + i];
    info.sample_rates[i] = load_le<std::uint16_t>(p + layout::kInfoSampleRates + 2 * i);
  }

  for (std::size_t i = 0; i < kConfigSlotCount; ++i)
    config.droviks[i] = take_slot(p + layout::kSlots + layout::kSlotSize * i);
  return config;
}

}  // namespace sensor::core::recording
