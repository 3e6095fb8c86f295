/*
 * Tests the fixed-size configuration payload of a replay recording: encode_config lays a
 * BinReplayConfig out at fixed byte offsets, decode_config_v2 reads it back and read_config_prefix
 * returns only the magic and version. distinctive_config gives each field a value whose bytes are
 * unique, so the offset table can check each field, and the same config drives the round-trip
 * test. Further cases cover text fields cut to leave a terminating NUL, text fields without one,
 * how many bytes each reader needs, and a slot whose stored type index differs from its position.
 */
#include "core/recording/replay_config.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace sensor::core::recording;

// Copies count bytes starting at offset, for comparing one field with its expected bytes.
std::vector<std::uint8_t> bytes_at(const ConfigPayload& payload, std::size_t offset, std::size_t count) {
  return {payload.begin() + static_cast<std::ptrdiff_t>(offset),
          payload.begin() + static_cast<std::ptrdiff_t>(offset + count)};
}

TEST(ReplayConfig, DefaultsEncodeToMagicVersionAndUnknownChip) {
  const ConfigPayload payload = encode_config(BinReplayConfig{});
  ConfigPayload expected{};
  // Magic in bytes 0-3, then version 2 as a little-endian 32-bit value.
  const std::uint8_t head[] = {0x42, 0x43, 0x46, 0x47, 0x02, 0x00, 0x00, 0x00};
  std::memcpy(expected.data(), head, sizeof head);
  // chip_type at 32 defaults to -1, four 0xFF bytes; every other byte of the default payload is
  // zero.
  for (std::size_t i = 32; i < 36; ++i) expected[i] = 0xFF;
  EXPECT_EQ(payload, expected);
}

// Every field set to a value whose bytes tell it apart, checked at the offsets
// of the record's published layout.
BinReplayConfig distinctive_config() {
  BinReplayConfig config;
  config.version = 7;  // not written: the encoder always writes its own version
  config.device_mac = "0A:1B:2C:3D:4E:5F";
  config.is_universal_stream = true;
  config.is_new_emg = false;
  config.is_contain_qat6 = true;
  config.ppg_model = 0xA5;
  config.chip_type = -2;
  config.feature_map = 0x0102030405060708;
  config.notify_data_flag = -1;
  config.device_name = "name";
  config.device_info.device_name = "dev";
  config.device_info.model_name = "model";
  config.device_info.hardware_version = "hw";
  config.device_info.firmware_version = "fw";
  config.device_info.mtu_size = 0x0102;
  // Channel counts from 0x10 and sample rates from 0x2000 upward, so each kind's entry is
  // identifiable; the table checks the first and the last of each.
  for (std::size_t i = 0; i < kDeviceInfoKindCount; ++i) {
    config.device_info.channel_counts[i] = static_cast<std::uint8_t>(0x10 + i);
    config.device_info.sample_rates[i] = static_cast<std::uint16_t>(0x2000 + i);
  }
  // Only slot 13 is filled, so the bytes of the slots before it must stay zero.
  BinLumetConfig& slot = config.droviks[13];
  slot.sample_rate = 500.0;
  slot.k = -0.5;
  slot.channel_mask = 0xFFFFFFFFFFFFFFFFull;
  slot.data_type = 0x11223344;
  slot.type_index = 13;
  slot.channel_count = 8;
  slot.package_index_length = 2;
  slot.resolution_bits = 24;
  slot.resolution_signed = 3;
  slot.package_sample_count = 0x0506;
  slot.min_package_sample_count = 0x0708;
  return config;
}

struct FieldBytes {
  const char* field;
  std::size_t offset;
  std::vector<std::uint8_t> bytes;
};

TEST(ReplayConfig, FieldsSitAtTheirOffsets) {
  const ConfigPayload payload = encode_config(distinctive_config());
  // Slots start at 288 and take 48 bytes each, so slot 13 starts at 912.
  const std::size_t slot13 = 288 + 48 * 13;
  // The 18-byte MAC field (8-25) is followed by three one-byte flags and ppg_model, then two zero
  // bytes; chip_type is 32 bits padded to 8 bytes; each device-info text takes 32 bytes; 500.0 and
  // -0.5 appear as IEEE 754 doubles, least significant byte first.
  const std::vector<FieldBytes> table = {
      {"version", 4, {2, 0, 0, 0}},
      {"device_mac", 8, {'0', 'A', ':', '1', 'B', ':', '2', 'C', ':', '3', 'D', ':', '4', 'E', ':', '5', 'F', 0}},
      {"flags and ppg_model", 26, {1, 0, 1, 0xA5, 0, 0}},
      {"chip_type", 32, {0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"feature_map", 40, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"notify_data_flag", 48, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"device_name", 56, {'n', 'a', 'm', 'e', 0}},
      {"DeviceName", 88, {'d', 'e', 'v', 0}},
      {"ModelName", 120, {'m', 'o', 'd', 'e', 'l', 0}},
      {"HardwareVersion", 152, {'h', 'w', 0}},
      {"FirmwareVersion", 184, {'f', 'w', 0}},
      {"MTUSize", 216, {0x02, 0x01}},
      {"PpgChannelCount", 218, {0x10}},
      {"QuatChannelCount", 229, {0x1B}},
      {"PpgSampleRate", 230, {0x00, 0x20}},
      {"QuatSampleRate", 252, {0x0B, 0x20}},
      {"sample_rate", slot13 + 0, {0, 0, 0, 0, 0, 0x40, 0x7F, 0x40}},
      {"k", slot13 + 8, {0, 0, 0, 0, 0, 0, 0xE0, 0xBF}},
      {"channel_mask", slot13 + 16, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"data_type", slot13 + 24, {0x44, 0x33, 0x22, 0x11}},
      {"small fields", slot13 + 28, {13, 8, 2, 24, 3, 0, 0, 0}},
      {"package counts", slot13 + 36, {0x06, 0x05, 0x08, 0x07, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const FieldBytes& row : table) {
    EXPECT_EQ(bytes_at(payload, row.offset, row.bytes.size()), row.bytes) << row.field;
  }
  // Bytes after the last sample rate up to the first slot are reserved and stay zero.
  for (std::size_t i = 254; i < 288; ++i) EXPECT_EQ(payload[i], 0) << "reserved " << i;
  for (std::size_t i = 288; i < slot13; ++i) EXPECT_EQ(payload[i], 0) << "empty slot byte " << i;
  // The slots end at 960 (288 + 48 * 14); the rest up to 1024 is zero.
  for (std::size_t i = 960; i < 1024; ++i) EXPECT_EQ(payload[i], 0) << "tail " << i;
}

TEST(ReplayConfig, DecodeReadsBackWhatWasEncoded) {
  BinReplayConfig config = distinctive_config();
  const ConfigPayload payload = encode_config(config);
  const auto decoded = decode_config_v2(payload);
  ASSERT_TRUE(decoded);
  // The encoder's version, not the 7 set in the config.
  EXPECT_EQ(decoded->version, 2u);
  EXPECT_EQ(decoded->device_mac, config.device_mac);
  EXPECT_EQ(decoded->is_universal_stream, true);
  EXPECT_EQ(decoded->is_contain_qat6, true);
  EXPECT_EQ(decoded->ppg_model, 0xA5);
  EXPECT_EQ(decoded->chip_type, -2);
  EXPECT_EQ(decoded->feature_map, config.feature_map);
  EXPECT_EQ(decoded->notify_data_flag, -1);
  EXPECT_EQ(decoded->device_name, "name");
  EXPECT_EQ(decoded->device_info.model_name, "model");
  EXPECT_EQ(decoded->device_info.channel_counts, config.device_info.channel_counts);
  EXPECT_EQ(decoded->device_info.sample_rates, config.device_info.sample_rates);
  const BinLumetConfig& slot = decoded->droviks[13];
  EXPECT_EQ(slot.sample_rate, 500.0);
  EXPECT_EQ(slot.k, -0.5);
  EXPECT_EQ(slot.channel_mask, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(slot.data_type, 0x11223344);
  EXPECT_EQ(slot.package_sample_count, 0x0506);
  EXPECT_EQ(slot.min_package_sample_count, 0x0708);
  // Slot 13 counts as configured, the untouched slot 0 does not.
  EXPECT_TRUE(slot.configured());
  EXPECT_FALSE(decoded->droviks[0].configured());
}

TEST(ReplayConfig, TextsAreCutToLeaveANul) {
  BinReplayConfig config;
  config.device_name = std::string(40, 'x');
  config.device_mac = "123456789012345678901234567890123456";
  const ConfigPayload payload = encode_config(config);
  // The 32-byte name field keeps 31 characters and a NUL; likewise the 18-byte MAC field keeps 17.
  EXPECT_EQ(payload[56 + 30], 'x');
  EXPECT_EQ(payload[56 + 31], 0);
  const auto decoded = decode_config_v2(payload);
  EXPECT_EQ(decoded->device_name, std::string(31, 'x'));
  EXPECT_EQ(decoded->device_mac, "12345678901234567");
}

TEST(ReplayConfig, TextWithoutNulDecodesAllItsBytes) {
  ConfigPayload payload = encode_config(BinReplayConfig{});
  // Filling a whole field leaves no NUL; decoding then takes all 18 and all 32 bytes.
  std::memset(payload.data() + 8, 'm', 18);
  std::memset(payload.data() + 56, 'n', 32);
  const auto decoded = decode_config_v2(payload);
  EXPECT_EQ(decoded->device_mac, std::string(18, 'm'));
  EXPECT_EQ(decoded->device_name, std::string(32, 'n'));
}

TEST(ReplayConfig, PrefixNeedsAWholeRecord) {
  const ConfigPayload payload = encode_config(BinReplayConfig{});
  // read_config_prefix needs the whole 1024-byte record even though it returns only magic and
  // version.
  EXPECT_FALSE(read_config_prefix(std::span(payload).first(1023)));
  const auto prefix = read_config_prefix(payload);
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->magic, kConfigMagic);
  EXPECT_EQ(prefix->version, 2u);
  std::vector<std::uint8_t> longer(payload.begin(), payload.end());
  longer.resize(2000, 0xEE);
  // Bytes past 1024 are ignored by both readers; chip_type still decodes as the default -1.
  EXPECT_EQ(read_config_prefix(longer)->version, 2u);
  EXPECT_EQ(decode_config_v2(longer)->chip_type, -1);
  // decode_config_v2 needs only the 960 bytes up to the end of the last slot.
  EXPECT_FALSE(decode_config_v2(std::span(payload).first(959)));
  EXPECT_TRUE(decode_config_v2(std::span(payload).first(960)));
}

TEST(ReplayConfig, ForeignSlotKeepsItsStoredTypeIndex) {
  ConfigPayload payload = encode_config(BinReplayConfig{});
  std::uint8_t* slot5 = payload.data() + 288 + 48 * 5;
  // Type index 20 in slot 5: decoding keeps the stored value rather than the slot's position, and
  // the slot counts as configured.
  slot5[28] = 20;  // type_index
  slot5[29] = 1;   // channel_count
  slot5[36] = 1;   // package_sample_count
  const auto decoded = decode_config_v2(payload);
  EXPECT_EQ(decoded->droviks[5].type_index, 20);
  EXPECT_TRUE(decoded->droviks[5].configured());
}

}  // namespace
