// Configuration records as outside bytes: any payload that passes the prefix
// check decodes, and what it decodes to survives a second encode and decode.
#include "core/recording/replay_config.hpp"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

namespace {

using namespace sensor::core::recording;

// Compares every field of one slot; a mismatch in any of them makes the round-trip check fail.
bool same(const BinLumetConfig& a, const BinLumetConfig& b) {
  // Bitwise for the doubles, so that NaN payloads compare equal to themselves.
  const auto bits = [](double d) { return std::bit_cast<std::uint64_t>(d); };
  return bits(a.sample_rate) == bits(b.sample_rate) && bits(a.k) == bits(b.k) && a.channel_mask == b.channel_mask &&
         a.data_type == b.data_type && a.type_index == b.type_index && a.channel_count == b.channel_count &&
         a.package_index_length == b.package_index_length && a.resolution_bits == b.resolution_bits &&
         a.resolution_signed == b.resolution_signed && a.package_sample_count == b.package_sample_count &&
         a.min_package_sample_count == b.min_package_sample_count;
}

// Compares the top-level fields and the device info first, then each of the kConfigSlotCount
// slots, returning false at the first difference.
bool same(const BinReplayConfig& a, const BinReplayConfig& b) {
  const BinDeviceInfo& x = a.device_info;
  const BinDeviceInfo& y = b.device_info;
  if (a.device_mac != b.device_mac || a.is_universal_stream != b.is_universal_stream || a.is_new_emg != b.is_new_emg ||
      a.is_contain_qat6 != b.is_contain_qat6 || a.ppg_model != b.ppg_model || a.chip_type != b.chip_type ||
      a.feature_map != b.feature_map || a.notify_data_flag != b.notify_data_flag || a.device_name != b.device_name ||
      x.device_name != y.device_name || x.model_name != y.model_name || x.hardware_version != y.hardware_version ||
      x.firmware_version != y.firmware_version || x.mtu_size != y.mtu_size || x.channel_counts != y.channel_counts ||
      x.sample_rates != y.sample_rates) {
    return false;
  }
  for (std::size_t i = 0; i < kConfigSlotCount; ++i) {
    if (!same(a.droviks[i], b.droviks[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> payload(data, size);
  // Any payload of at least kConfigPayloadSize bytes must yield a prefix; a shorter one may be
  // refused, and decoding is tried either way.
  const auto prefix = read_config_prefix(payload);
  if (!prefix) {
    if (size >= kConfigPayloadSize) std::abort();
  }
  const auto decoded = decode_config_v2(payload);
  // Only a payload shorter than config_layout::kUsedSize may fail to decode; a longer one that
  // fails aborts.
  if (!decoded) {
    if (size >= config_layout::kUsedSize) std::abort();
    return 0;
  }
  // A copy, so the trimming below leaves decoded untouched.
  BinReplayConfig first = *decoded;
  // A text field read without a NUL holds one byte more than the encoder keeps.
  if (first.device_mac.size() == config_layout::kDeviceMacSize) first.device_mac.pop_back();
  // The same trimming for each of the five text fields; after it, first holds only what an encode
  // keeps, so the round trip must match it exactly.
  for (std::string* text : {&first.device_name, &first.device_info.device_name, &first.device_info.model_name,
                            &first.device_info.hardware_version, &first.device_info.firmware_version}) {
    if (text->size() == config_layout::kTextSize) text->pop_back();
  }
  const ConfigPayload encoded = encode_config(first);
  const auto again = decode_config_v2(encoded);
  // The second decode must equal the trimmed copy and carry kConfigVersion, whatever version the
  // input held.
  if (!again || !same(first, *again) || again->version != kConfigVersion) std::abort();
  return 0;
}
