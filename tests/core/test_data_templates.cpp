// Template layouts of a configured sensor, the EMG generation rule and the
// bounds a template must meet before it is stored.
#include "core/data_context/data_templates.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sensor::core::data_context {
namespace {

// The expected fields of one built template, in the order the rows list them: data type, bits,
// signedness, channels, mask, index length, minimum samples per record, samples per package, rate
// and k.
struct Layout {
  std::string name;
  LumetRecord record;
  std::int64_t data_type, bits, is_signed, channels;
  std::uint64_t mask;
  std::int64_t index_length, per_record, per_package;
  double rate, k;
};

class TemplateLayouts : public testing::TestWithParam<Layout> {};

// Every built template must match its row, start with last_package_counter at -1 as no package has
// been seen, and pass the bounds check.
TEST_P(TemplateLayouts, HoldTheirRowAndNoPackageYet) {
  const Layout& want = GetParam();
  const LumetRecord& got = want.record;
  EXPECT_EQ(got.data_type, want.data_type);
  EXPECT_EQ(got.sample_rate, want.rate);
  EXPECT_EQ(got.resolution_bits, want.bits);
  EXPECT_EQ(got.resolution_signed, want.is_signed);
  EXPECT_EQ(got.channel_count, want.channels);
  EXPECT_EQ(got.channel_mask, want.mask);
  EXPECT_EQ(got.package_index_length, want.index_length);
  EXPECT_EQ(got.min_package_sample_count, want.per_record);
  EXPECT_EQ(got.package_sample_count, want.per_package);
  EXPECT_EQ(got.k, want.k);
  EXPECT_EQ(got.last_package_counter, -1);
  EXPECT_FALSE(template_bounds_fault(got).has_value());
}

// The EEG, ECG and breathing rows take rate 250, 24 bits, mask 15 and k 0.5 from kReported. The
// EMG rows take only its mask 15, and the IMU rows take rate 100 and their k values from kImu.
const RawConfig kReported{.fs = 250, .resolution = 24, .channel_mask = 15, .batch_len = 16, .k = 0.5};
const ImuConfig kImu{.fs = 100, .batch_len = 2, .acc_k = 0.25, .gyro_k = 0.125};

// The EMG rows show the generation rule. New sensors have 0 bits, index length 2 and kNewEmgK, and
// the last argument picks 15 or 8 samples per package. Old sensors have 7 bits, index length 1, 16
// per package and kOldEmgK. 0x1p-30 and 0x1p-16 are 2^-30 and 2^-16. The lambda makes each row's
// name the suffix of its test.
INSTANTIATE_TEST_SUITE_P(
    Rows, TemplateLayouts,
    testing::Values(
        Layout{"emg_new_concat", emg_template(true, kReported, 10, true), 8, 0, 1, 8, 15, 2, 10, 15, 500, kNewEmgK},
        Layout{"emg_new_plain", emg_template(true, kReported, 10, false), 8, 0, 1, 8, 15, 2, 10, 8, 500, kNewEmgK},
        Layout{"emg_old", emg_template(false, kReported, 10, true), 8, 7, 1, 8, 15, 1, 10, 16, 500, kOldEmgK},
        Layout{"gesture_new", *gesture_template(500, true), 7, 0, 0, 1, 1, 2, 1, 1, 15.625, 1},
        Layout{"gesture_old", *gesture_template(500, false), 7, 0, 0, 1, 1, 1, 1, 1, 15.625, 1},
        Layout{"eeg", eeg_template(kReported, 8, 16), 16, 24, 1, 8, 15, 2, 16, 16, 250, 0.5},
        Layout{"ecg", ecg_template(kReported, 16), 17, 24, 1, 1, 15, 2, 16, 16, 250, 0.5},
        Layout{"brth", brth_template(kReported), 21, 24, 1, 1, 15, 2, 1, 16, 250, 0.5},
        Layout{"ppg", ppg_template(50, 4, 16), 24, 24, 0, 2, 255, 2, 16, 4, 50, 1},
        Layout{"spo2", spo2_template(1), 23, 17, 1, 2, 255, 2, 1, 1, 1, 1},
        Layout{"imu_acc", imu_acc_template(kImu, 2), 1, 16, 1, 3, 255, 2, 2, 2, 100, 0.25},
        Layout{"imu_gyro", imu_gyro_template(kImu, 1), 2, 16, 1, 3, 255, 2, 1, 2, 100, 0.125},
        Layout{"imu_quaternion", imu_quaternion_template(kImu, 2), 5, 31, 1, 4, 14, 2, 2, 2, 100, 0x1p-30},
        Layout{"imu_euler", imu_euler_template(kImu, 2), 4, 0, 1, 3, 7, 0, 2, 2, 100, 1},
        Layout{"euler", euler_template(), 4, 32, 0, 3, 7, 1, 1, 1, 40, 1},
        Layout{"zentor_quat", zentor_quat_template(), 5, 32, 0, 4, 15, 1, 1, 1, 40, 1},
        Layout{"zentor_acc", zentor_acc_template(), 1, 31, 1, 3, 7, 1, 1, 1, 40, 0x1p-16},
        Layout{"zentor_gyro", zentor_gyro_template(), 2, 31, 1, 3, 7, 1, 1, 1, 40, 0x1p-16},
        Layout{"mag_angle", mag_angle_template(), 13, 8, 0, 1, 1, 2, 1, 1, 40, 1}),
    [](const testing::TestParamInfo<Layout>& info) { return info.param.name; });

// Matching is case-sensitive and anchored at the start. Each rejected name differs from an
// accepted form by letter case, a missing character, or an extra leading one.
TEST(EmgGeneration, OldSensorsAreKnownByAnExactPrefix) {
  for (const char* name : {"zentor-1", "Pelmo", "ULK-7", "VRAN-2", "Savric X"})
    EXPECT_TRUE(is_old_emg_name(name)) << name;
  for (const char* name : {"vran-2", "ULK7", "", "Zentor", "XVRAN-"}) EXPECT_FALSE(is_old_emg_name(name)) << name;
}

// Both flags true give 3, only the first gives 2, and only the second gives 0.
TEST(EmgGeneration, ScaleFactorsAndFunctionSwitch) {
  EXPECT_DOUBLE_EQ(kNewEmgK, 0.0794728691744251);
  EXPECT_DOUBLE_EQ(kOldEmgK, 9.02230971128609);
  EXPECT_EQ(emg_function_switch(true, true), 3);
  EXPECT_EQ(emg_function_switch(true, false), 2);
  EXPECT_EQ(emg_function_switch(false, true), 0);
}

// A gesture template needs a positive EMG rate, so zero or a negative rate gives nullopt.
TEST(GestureTemplate, NeedsAnEmgRate) {
  EXPECT_FALSE(gesture_template(0, true).has_value());
  EXPECT_FALSE(gesture_template(-1, true).has_value());
}

// Three default records make no template. Here the counts sum to 8 + 1 = 9, and the mask 256 is
// bit 8, the highest channel only. eeg's rate is left at its default, so ecg's 250 is taken ahead
// of emg's 500.
TEST(ImpedanceTemplate, SumsChannelsMarksTheHighestAndTakesTheFirstRate) {
  LumetRecord eeg, ecg, emg;
  EXPECT_FALSE(impedance_template(eeg, ecg, emg).has_value());
  eeg.channel_count = 8;
  ecg.channel_count = 1;
  ecg.sample_rate = 250;
  emg.sample_rate = 500;
  const auto impedance = impedance_template(eeg, ecg, emg);
  ASSERT_TRUE(impedance.has_value());
  EXPECT_EQ(impedance->channel_count, 9);
  EXPECT_EQ(impedance->channel_mask, 256U);
  EXPECT_EQ(impedance->sample_rate, 250);
  EXPECT_EQ(impedance->min_package_sample_count, 1);
}

// 65 channels would need bit 64, which a 64-bit mask lacks. The mask is left 0 instead of a shift
// past its width, and the bounds check then names the count.
TEST(ImpedanceTemplate, PastSixtyFourChannelsIsRefusedNotShiftedOut) {
  LumetRecord eeg, ecg, emg;
  eeg.channel_count = 64;
  ecg.channel_count = 1;
  const auto impedance = impedance_template(eeg, ecg, emg);
  ASSERT_TRUE(impedance.has_value());
  EXPECT_EQ(impedance->channel_mask, 0U);
  EXPECT_EQ(template_bounds_fault(*impedance), "channelCount 65 out of range 1..64");
}

// Each row moves one field out of range. Both limits of every range pass, and one past either end
// fails with that field's name and range.
TEST(TemplateBounds, NameTheFirstFieldOutside) {
  struct Case {
    std::int64_t channels, per_package, per_record;
    const char* fault;
  };
  const Case cases[] = {
      {1, 1, 1, nullptr},
      {64, 4096, 65535, nullptr},
      {0, 1, 1, "channelCount 0 out of range 1..64"},
      {65, 1, 1, "channelCount 65 out of range 1..64"},
      {8, 0, 1, "packageSampleCount 0 out of range 1..4096"},
      {8, 4097, 1, "packageSampleCount 4097 out of range 1..4096"},
      {8, 8, 0, "minPackageSampleCount 0 out of range 1..65535"},
      {8, 8, 1000000000, "minPackageSampleCount 1000000000 out of range 1..65535"},
  };
  for (const Case& c : cases) {
    LumetRecord record;
    record.channel_count = c.channels;
    record.package_sample_count = c.per_package;
    record.min_package_sample_count = c.per_record;
    const auto fault = template_bounds_fault(record);
    // A null fault means the record must pass.
    if (c.fault == nullptr) {
      EXPECT_FALSE(fault.has_value());
    } else {
      EXPECT_EQ(fault, c.fault);
    }
  }
}

}  // namespace
}  // namespace sensor::core::data_context
