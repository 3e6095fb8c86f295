// What a replay configuration may hold for the decoder to honour it.
#include "core/data_context/replay_layouts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace sensor::core::data_context {
namespace {

using S = ReplayScalar;

// Builds one entry from the fields the layout checks vary, in the order slot, data_type, channels,
// mask, bits, signedness, index length and samples a package; sample rate 100, 10 samples a record
// and k 0.5 are the same for every entry.
ReplayEntry entry(std::int64_t slot, std::int64_t type, std::int64_t channels, std::int64_t mask, std::int64_t bits,
                  std::int64_t is_signed, std::int64_t index, std::int64_t per_package) {
  return {.type_index = S::of_int(slot),
          .data_type = S::of_int(type),
          .sample_rate = S::of_float(100),
          .channel_count = S::of_int(channels),
          .package_sample_count = S::of_int(per_package),
          .min_package_sample_count = S::of_int(10),
          .package_index_length = S::of_int(index),
          .resolution_bits = S::of_int(bits),
          .resolution_signed = S::of_int(is_signed),
          .channel_mask = S::of_int(mask),
          .k = S::of_float(0.5)};
}

// An EEG and ECG device with impedance, and the combined IMU package with the orientation.
std::vector<ReplayEntry> eeg_device() {
  // The slot 12 entry has 9 channels to match impedance_channels 9 in the header, and its mask 256
  // sets only bit 8, which lies inside its nine channels but outside the eight of the EEG entry.
  return {entry(0, 16, 8, 255, 24, 1, 2, 10), entry(1, 17, 1, 1, 24, 1, 2, 10), entry(12, 18, 9, 256, 0, 0, 2, 1)};
}
std::vector<ReplayEntry> imu_device() {
  // Every entry carries 2 samples a package because records that share one IMU package must agree
  // on that; the slot 10 entry is the NTF_EULER_DATA record that the qat6 check looks for.
  return {entry(2, 1, 3, 255, 16, 1, 2, 2), entry(3, 2, 3, 255, 16, 1, 2, 2), entry(7, 5, 4, 14, 31, 1, 2, 2),
          entry(10, 4, 3, 7, 0, 0, 0, 2)};
}
// The feature_map under which the IMU records pass; a map of 0 lets no NTF_ACC package through.
constexpr std::int64_t kImu = 0x2000000;

TEST(ReplayLayouts, WhatTheDevicesWriteIsHonoured) {
  EXPECT_EQ(replay_config_fault({.impedance_channels = 9}, eeg_device()), std::nullopt);
  EXPECT_EQ(replay_config_fault({.feature_map = kImu, .contains_qat6 = true}, imu_device()), std::nullopt);
  // EMG of either generation with its gestures, which follow EMG's index.
  for (const auto& [bits, index] : {std::pair{0, 2}, std::pair{7, 1}}) {
    // EMG in slot 5 and gestures in slot 13 use the same index length, so resolution 0 with index
    // 2 and resolution 7 with index 1 both pass.
    const std::vector<ReplayEntry> emg{entry(5, 8, 8, 255, bits, 1, index, 8), entry(13, 7, 1, 1, 0, 0, index, 1)};
    EXPECT_EQ(replay_config_fault({}, emg), std::nullopt) << bits;
  }
}

// Moving the EEG record to slot 1 fails because that slot expects NTF_ECG. The last case passes
// the 1..4096 range on its own but fails on the product, since 1000 samples over 8 channels is
// 8000 values.
TEST(ReplayLayouts, EachValueTheDecoderCannotHonourIsNamed) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    void (*change)(ReplayEntry&);
    std::string fault;
  };
  // Each case changes only entries[0], the EEG record of an otherwise valid device, so the one
  // fault returned belongs to that change; faults quote the value as it prints (a mask in hex, a
  // rate as "inf") with the record's type name.
  const Case cases[] = {
      {[](ReplayEntry& e) { e.type_index = S::of_int(14); }, "type_index 14 names no data slot"},
      {[](ReplayEntry& e) { e.type_index = S::of_int(1); }, "data_type 16 of type_index 1 is not NTF_ECG"},
      {[](ReplayEntry& e) { e.channel_count = S::of_int(65); }, "channel_count 65 of NTF_EEG out of range 1..64"},
      {[](ReplayEntry& e) { e.package_sample_count = S::of_int(4097); },
       "package_sample_count 4097 of NTF_EEG out of range 1..4096"},
      {[](ReplayEntry& e) { e.min_package_sample_count = S::of_int(0); },
       "min_package_sample_count 0 of NTF_EEG out of range 1..65535"},
      {[](ReplayEntry& e) { e.sample_rate = S::of_float(0); }, "sample_rate 0 of NTF_EEG is no sample rate"},
      {[](ReplayEntry& e) { e.sample_rate = S::of_float(std::numeric_limits<double>::infinity()); },
       "sample_rate inf of NTF_EEG is no sample rate"},
      {[](ReplayEntry& e) { e.k = S::of_float(-1); }, "k -1 of NTF_EEG is no scale"},
      {[](ReplayEntry& e) { e.resolution_bits = S::of_int(64); },
       "resolution_bits 64 of NTF_EEG is no resolution its packages are written in"},
      {[](ReplayEntry& e) { e.resolution_bits = S::of_int(0); },  // the exponent-coded word is EMG's and Euler's
       "resolution_bits 0 of NTF_EEG is no resolution its packages are written in"},
      {[](ReplayEntry& e) { e.resolution_signed = S::of_int(0); },
       "resolution_signed 0 of NTF_EEG is not how its 24-bit values are written"},
      {[](ReplayEntry& e) { e.package_index_length = S::of_int(1); },
       "package_index_length 1 of NTF_EEG is no index its packages carry"},
      {[](ReplayEntry& e) { e.channel_mask = S::of_int(256); },
       "channel_mask 0x100 of NTF_EEG enables none of its 8 channels"},
      {[](ReplayEntry& e) { e.package_sample_count = S::of_int(1000); },
       "package_sample_count 1000 of NTF_EEG over 8 channels is more than 4096 values a package"},
  };
  for (const Case& c : cases) {
    std::vector<ReplayEntry> entries = eeg_device();
    c.change(entries[0]);
    EXPECT_EQ(replay_config_fault({.impedance_channels = 9}, entries), c.fault);
  }
  // NaN is tested outside the table because the table's captureless lambdas cannot use the local
  // nan.
  std::vector<ReplayEntry> entries = eeg_device();
  entries[0].k = S::of_float(nan);
  EXPECT_EQ(replay_config_fault({.impedance_channels = 9}, entries), "k nan of NTF_EEG is no scale");
}

TEST(ReplayLayouts, WhatOnePackageCarriesForSeveralRecordsMustAgree) {
  struct Case {
    ReplayHeader header;
    void (*change)(std::vector<ReplayEntry>&);
    std::string fault;
  };
  // Each case starts from the valid IMU device. pop_back drops the NTF_EULER_DATA record that
  // contains_qat6 needs, GYRO must match ACC's package size, a 3-channel IMU package needs all
  // three ACC channels enabled, and Euler data must keep 3 channels.
  const Case cases[] = {
      {{.feature_map = 0, .contains_qat6 = true},
       [](std::vector<ReplayEntry>&) {},
       "feature_map 0x0 lets no NTF_ACC package through"},
      {{.feature_map = kImu, .contains_qat6 = true},
       [](std::vector<ReplayEntry>& e) { e.pop_back(); },
       "is_contain_qat6 True without both NTF_QUATERNION and NTF_EULER_DATA records"},
      {{.feature_map = kImu},
       [](std::vector<ReplayEntry>& e) { e[1].package_sample_count = S::of_int(1); },
       "package_sample_count 1 of NTF_GYRO is not the 2 of NTF_ACC in the IMU packages it shares"},
      {{.feature_map = kImu},
       [](std::vector<ReplayEntry>& e) { e[0].channel_count = S::of_int(1); },
       "channel_count 1 of NTF_ACC with channel_mask 0xff enables 1 of the 3 channels an IMU package carries"},
      {{.feature_map = kImu},
       [](std::vector<ReplayEntry>& e) { e[3].channel_count = S::of_int(64); },
       "channel_count 64 of NTF_EULER_DATA is not the 3 an IMU package fills"},
      {{.ppg_model = 3}, [](std::vector<ReplayEntry>&) {}, "ppg_model 3 names no PPG mode"},
  };
  for (const Case& c : cases) {
    std::vector<ReplayEntry> entries = imu_device();
    c.change(entries);
    EXPECT_EQ(replay_config_fault(c.header, entries), c.fault);
  }
  // The header's impedance count must equal the channel count of the NTF_IMPEDANCE record, which
  // is 9 here.
  EXPECT_EQ(replay_config_fault({.impedance_channels = 8}, eeg_device()),
            "device_info channel counts (8) are not the 9 channels of NTF_IMPEDANCE");
  // Gestures with index length 1 after EMG with 2 fail, while the passing pairs above use either
  // value, so what is checked is the agreement.
  const std::vector<ReplayEntry> emg{entry(5, 8, 8, 255, 0, 1, 2, 8), entry(13, 7, 1, 1, 0, 0, 1, 1)};
  EXPECT_EQ(replay_config_fault({}, emg), "package_index_length 1 of NTF_GEST is not the 2 of NTF_EMG");
}

}  // namespace
}  // namespace sensor::core::data_context
