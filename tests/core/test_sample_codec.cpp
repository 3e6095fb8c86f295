// Sample values by resolution, the channel layout of a package, sample
// numbers and time stamps, placeholders and impedance entries.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/decoding/sample_codec.hpp"

namespace {

using namespace sensor::core;
using namespace sensor::core::decoding;
using namespace sensor::core::records;
using Bytes = std::vector<std::uint8_t>;

// Builds an NTF_EEG state with sample rate 500, one sample a record and k 2 by default; each test
// sets only the resolution, channels, mask and samples a package it exercises.
TemplateState make_state(std::int64_t bits, std::int64_t is_signed, std::int64_t channels = 1, std::uint64_t mask = 1,
                         std::int64_t psc = 1, double k = 2.0) {
  TemplateState s;
  s.data_type = code(DataType::NTF_EEG);
  s.resolution_bits = bits;
  s.resolution_signed = is_signed;
  s.channel_count = channels;
  s.channel_mask = mask;
  s.package_sample_count = psc;
  s.min_package_sample_count = 1;
  s.sample_rate = 500;
  s.k = k;
  return s;
}

// One row of the resolution table: the bytes of a single value at one width and signedness, and
// the raw integer they must decode to.
struct ValueCase {
  std::int64_t bits;
  std::int64_t is_signed;
  Bytes bytes;
  std::int64_t raw;
  double data;  // with K = 2 (NaN: raw * 2)
};

class ResolutionTable : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ResolutionTable, DecodesValueAndConsumesItsWidth) {
  const ValueCase& c = GetParam();
  TemplateState state = make_state(c.bits, c.is_signed, 1, 1, 2);
  // Two sample times: the value, then a zero of the same width.
  Bytes package = {0x10, 0x00, 0x00};
  package.insert(package.end(), c.bytes.begin(), c.bytes.end());
  package.insert(package.end(), static_cast<std::size_t>(bytes_consumed(c.bits)), 0x00);
  // Samples start at offset 3, after the three lead bytes, with no gap and no placeholders.
  read_samples(package, state, 3, 0, 0, {});
  ASSERT_EQ(state.channel_samples.channel_count(), 1u);
  ASSERT_EQ(state.channel_samples.channel(0).size(), 2u);
  const SampleValue& s = state.channel_samples.channel(0)[0];
  EXPECT_EQ(s.raw_data, c.raw);
  // Rows with a real number give the expected data directly; a NaN row expects raw times the k of
  // 2.
  EXPECT_DOUBLE_EQ(s.data, std::isnan(c.data) ? static_cast<double>(c.raw) * 2.0 : c.data);
  EXPECT_FALSE(s.is_lost);
  // The second value starts right after the first.
  const DecodedValue zero = decode_value(c.bits, c.is_signed != 0, package.data() + 3 + bytes_consumed(c.bits), 2.0);
  EXPECT_EQ(state.channel_samples.channel(0)[1].raw_data, zero.raw);
}

// A NaN marker, which is why the check uses std::isnan: NaN never compares equal.
constexpr double kRaw = NAN;

INSTANTIATE_TEST_SUITE_P(
    Codec, ResolutionTable,
    ::testing::Values(
        ValueCase{7, 0, {0x80}, 9, kRaw}, ValueCase{7, 1, {0x00}, -119, kRaw}, ValueCase{8, 0, {0xC8}, 200, kRaw},
        ValueCase{8, 1, {0xC8}, 200, kRaw}, ValueCase{12, 0, {0xD0, 0x07}, 0, kRaw},
        ValueCase{12, 0, {0x00, 0x00}, -2000, kRaw}, ValueCase{12, 0, {0x10, 0x27}, 8000, kRaw},
        ValueCase{16, 1, {0xFE, 0xFF}, -2, kRaw}, ValueCase{16, 0, {0xFE, 0xFF}, 65534, kRaw},
        ValueCase{17, 0, {0xFF, 0xFE}, -2, kRaw}, ValueCase{17, 0, {0x01, 0x02}, 258, kRaw},
        ValueCase{24, 0, {0x00, 0x01, 0x02}, 258, kRaw}, ValueCase{24, 1, {0x80, 0x00, 0x00}, 0, kRaw},
        ValueCase{24, 1, {0x80, 0x00, 0x01}, 1, kRaw}, ValueCase{24, 1, {0x7F, 0xFF, 0xFF}, -1, kRaw},
        ValueCase{24, 1, {0x00, 0x00, 0x00}, -8388608, kRaw}, ValueCase{31, 1, {0xFF, 0xFF, 0xFF, 0xFF}, -1, kRaw},
        ValueCase{31, 0, {0xFF, 0xFF, 0xFF, 0xFF}, 4294967295, kRaw},
        ValueCase{31, 1, {0x01, 0x00, 0x00, 0x00}, 1, kRaw}, ValueCase{32, 0, {0x00, 0x00, 0x80, 0x3F}, 0, 1.0},
        ValueCase{33, 1, {0xFF, 0xFF, 0xFF, 0xFE}, -2, kRaw},
        ValueCase{33, 0, {0xFF, 0xFF, 0xFF, 0xFE}, 4294967294, kRaw}, ValueCase{0, 0, {0x23, 0x01}, 144, kRaw},
        ValueCase{0, 0, {0xF2, 0xFF}, -4, kRaw}, ValueCase{0, 0, {0x1F, 0x00}, 32768, kRaw},
        ValueCase{0, 0, {0xFF, 0x7F}, 2047 * 32768, kRaw}, ValueCase{5, 0, {}, 0, 0.0}, ValueCase{40, 1, {}, 0, 0.0},
        // Edges of each width: sign bits, offsets that are not sign extension, byte order.
        ValueCase{7, 0, {0xFF}, 136, kRaw}, ValueCase{12, 1, {0xFF, 0xFF}, -2001, kRaw},
        ValueCase{16, 1, {0x00, 0x80}, -32768, kRaw}, ValueCase{16, 0, {0x00, 0x80}, 32768, kRaw},
        ValueCase{17, 0, {0x80, 0x00}, -32768, kRaw}, ValueCase{17, 1, {0x7F, 0xFF}, 32767, kRaw},
        ValueCase{24, 0, {0xFF, 0xFF, 0xFF}, 16777215, kRaw}, ValueCase{24, 1, {0xFF, 0xFF, 0xFF}, 8388607, kRaw},
        ValueCase{24, 1, {0x01, 0x02, 0x03}, 66051 - 8388608, kRaw},
        ValueCase{31, 0, {0x00, 0x00, 0x00, 0x80}, 2147483648, kRaw},
        ValueCase{31, 1, {0x00, 0x00, 0x00, 0x80}, -2147483648, kRaw},
        ValueCase{31, 1, {0x01, 0x02, 0x03, 0x04}, 0x04030201, kRaw},
        ValueCase{33, 1, {0x80, 0x00, 0x00, 0x00}, -2147483648, kRaw},
        ValueCase{33, 0, {0x80, 0x00, 0x00, 0x00}, 2147483648, kRaw},
        ValueCase{33, 1, {0x01, 0x02, 0x03, 0x04}, 0x01020304, kRaw},
        ValueCase{32, 1, {0x00, 0x00, 0xC0, 0xBF}, 0, -1.5}, ValueCase{0, 1, {0x00, 0x80}, -2048, kRaw},
        ValueCase{0, 0, {0x10, 0x00}, 1, kRaw}, ValueCase{0, 0, {0xF0, 0xFF}, -1, kRaw},
        ValueCase{0, 0, {0xFF, 0xFF}, -32768, kRaw}, ValueCase{0, 0, {0x0F, 0x80}, -2048 * 32768, kRaw}));

// The 7-bit value 0x80 decodes to raw 9, as in the table; with k = 1375000 / 1200 / 127, about
// 9.022, data is 9 × 9.022 ≈ 81.2.
TEST(SampleCodec, OldGenerationEmgScale) {
  const std::uint8_t byte = 0x80;
  const DecodedValue v = decode_value(7, false, &byte, 1375000.0 / 1200 / 127);
  EXPECT_EQ(v.raw, 9);
  EXPECT_NEAR(v.data, 81.2, 0.01);
}

// Each case fits the value shifted right by four and then shifted left by its low four bits: 291
// is 0x123, so 0x12 = 18 shifted by 3 gives 144, and -14 is -1 shifted by 2, which gives -4.
TEST(SampleCodec, TransTrainDataExpandsMantissaByExponent) {
  EXPECT_EQ(trans_train_data(291), 144);
  EXPECT_EQ(trans_train_data(-14), -4);
  EXPECT_EQ(trans_train_data(31), 32768);
  EXPECT_EQ(trans_train_data(-32768 + 15), -2048 * 32768);
}

TEST(SampleCodec, MaskedChannelTakesNoBytesAndGetsNoSamples) {
  // With mask 0b101 over 3 channels, channel 1 is skipped. Each sample time reads channel 0 and
  // then channel 2, so the values 1, 2, 3, 4 alternate between those two, and channel 1 still
  // exists but stays empty.
  TemplateState state = make_state(16, 1, 3, 0b101, 2);
  const Bytes package = {0x10, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0};
  read_samples(package, state, 3, 0, 0, {});
  ASSERT_EQ(state.channel_samples.channel_count(), 3u);
  EXPECT_TRUE(state.channel_samples.channel(1).empty());
  ASSERT_EQ(state.channel_samples.channel(0).size(), 2u);
  EXPECT_EQ(state.channel_samples.channel(0)[0].raw_data, 1);
  EXPECT_EQ(state.channel_samples.channel(2)[0].raw_data, 2);
  EXPECT_EQ(state.channel_samples.channel(0)[1].raw_data, 3);
  EXPECT_EQ(state.channel_samples.channel(2)[1].raw_data, 4);
  EXPECT_EQ(state.channel_samples.channel(2)[1].channel_index, 2);
}

TEST(SampleCodec, GapSkipsBytesAfterEachSampleTime) {
  TemplateState state = make_state(16, 1, 2, 0b11, 2);
  const Bytes package = {0x10, 0, 0, 1, 0, 2, 0, 0xEE, 0xEE, 3, 0, 4, 0};
  // A gap of 2 skips the two 0xEE bytes after each sample time, so the second sample time reads 3
  // and 4 rather than the skipped bytes.
  read_samples(package, state, 3, 2, 0, {});
  EXPECT_EQ(state.channel_samples.channel(0)[1].raw_data, 3);
  EXPECT_EQ(state.channel_samples.channel(1)[1].raw_data, 4);
}

TEST(SampleCodec, SampleNumbersStartAtCounterTimesPackageSize) {
  TemplateState state = make_state(8, 0, 1, 1, 8);
  // With last_package_counter 10 and 8 samples a package, the first sample index is 10 × 8 = 80,
  // and at 500 Hz its time stamp is 80 × 1000 / 500 = 160 ms.
  state.last_package_counter = 10;
  Bytes package(3 + 8, 0);
  read_samples(package, state, 3, 0, 0, {});
  EXPECT_EQ(state.channel_samples.channel(0)[0].sample_index, 80);
  EXPECT_EQ(state.channel_samples.channel(0)[0].time_stamp_ms, 160);
  EXPECT_EQ(state.channel_samples.channel(0)[7].sample_index, 87);
}

struct StampCase {
  double rate;
  std::int64_t index;
  std::int64_t stamp;
};

class TimeStamps : public ::testing::TestWithParam<StampCase> {};

TEST_P(TimeStamps, AreIndexTimesThousandOverRateTruncated) {
  EXPECT_EQ(time_stamp_ms(GetParam().index, GetParam().rate), GetParam().stamp);
}

INSTANTIATE_TEST_SUITE_P(Codec, TimeStamps,
                         ::testing::Values(StampCase{500, 3, 6}, StampCase{250, 3, 12}, StampCase{40, 3, 75},
                                           StampCase{15.625, 3, 192}, StampCase{1, 3, 3000}, StampCase{50, 7, 140},
                                           StampCase{300, 1, 3}, StampCase{300, 3, 10}, StampCase{400, 3, 7},
                                           StampCase{2000, 3, 1}, StampCase{0, 5, 0}, StampCase{-5, 5, 0},
                                           StampCase{NAN, 5, 0}, StampCase{1e-300, 5, INT64_MAX},
                                           // Exact multiples stay exact; no per-sample step is rounded first.
                                           StampCase{3, 3, 1000}, StampCase{7, 7, 1000}, StampCase{7, 1, 142},
                                           StampCase{31.25, 5, 160}, StampCase{1000, 7, 7}));

TEST(SampleCodec, PlaceholdersFillEveryEnabledChannelWithoutReading) {
  TemplateState state = make_state(24, 1, 8, 0xFF, 8);
  state.last_package_counter = 2;
  // An empty package at offset 0 with gap 0 and 16 placeholders: nothing is read, and the indices
  // start at counter 2 × 8 samples = 16 and run to 31.
  read_samples({}, state, 0, 0, 16, {});
  ASSERT_EQ(state.channel_samples.channel_count(), 8u);
  for (std::size_t c = 0; c < 8; ++c) {
    ASSERT_EQ(state.channel_samples.channel(c).size(), 16u);
    for (const SampleValue& s : state.channel_samples.channel(c)) {
      EXPECT_TRUE(s.is_lost);
      EXPECT_EQ(s.raw_data, 0);
      EXPECT_EQ(s.data, 0.0);
    }
    EXPECT_EQ(state.channel_samples.channel(c)[0].sample_index, 16);
    EXPECT_EQ(state.channel_samples.channel(c)[15].sample_index, 31);
  }
}

TEST(SampleCodec, SamplesCarryTheirChannelsImpedanceEntry) {
  const std::vector<double> impedance = {10, 11, 12, 13, 14, 15, 16, 17, 18};
  const std::vector<double> saturation = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  TemplateState eeg = make_state(8, 0, 2, 0b11, 1);
  // EEG channel 1 takes index 1 of both lists, so its impedance is 11 and its saturation is 2.
  read_samples(Bytes{0x10, 0, 0, 5, 6}, eeg, 3, 0, 0, {impedance, saturation, 8});
  EXPECT_EQ(eeg.channel_samples.channel(1)[0].impedance, 11);
  EXPECT_EQ(eeg.channel_samples.channel(1)[0].saturation, 2);

  // An ECG record takes the entry after the EEG channels.
  TemplateState ecg = make_state(8, 0, 1, 1, 1);
  ecg.data_type = code(DataType::NTF_ECG);
  // The ECG record takes index 8, the count passed as the entry's third field, which gives
  // impedance 18 and saturation 9.
  read_samples(Bytes{0x11, 0, 0, 5}, ecg, 3, 0, 0, {impedance, saturation, 8});
  EXPECT_EQ(ecg.channel_samples.channel(0)[0].impedance, 18);
  EXPECT_EQ(ecg.channel_samples.channel(0)[0].saturation, 9);

  TemplateState short_list = make_state(8, 0, 1, 1, 1);
  short_list.data_type = code(DataType::NTF_ECG);
  const std::vector<double> eight(impedance.begin(), impedance.begin() + 8);
  // With eight-long lists, index 8 is past their end, so the ECG sample gets impedance 0.0 and the
  // read does not fail.
  read_samples(Bytes{0x11, 0, 0, 5}, short_list, 3, 0, 0, {eight, eight, 8});
  EXPECT_EQ(short_list.channel_samples.channel(0)[0].impedance, 0.0);

  // A saturation list shorter than the impedance list gives 0.0.
  TemplateState uneven = make_state(8, 0, 2, 0b11, 1);
  const std::vector<double> one = {7};
  read_samples(Bytes{0x10, 0, 0, 5, 6}, uneven, 3, 0, 0, {impedance, one, 0});
  EXPECT_EQ(uneven.channel_samples.channel(1)[0].impedance, 11);
  EXPECT_EQ(uneven.channel_samples.channel(1)[0].saturation, 0.0);
}

TEST(SampleCodec, OffsetPastTheEndIsRefusedBeforeAnySample) {
  TemplateState state = make_state(7, 0, 1, 1, 0);
  // With 0 samples a package, an offset equal to the 3-byte package length reads nothing and
  // succeeds; one byte further is refused, and the message names the data type.
  const Bytes package = {0x10, 0, 0};
  EXPECT_NO_THROW(read_samples(package, state, 3, 0, 0, {}));
  try {
    read_samples(package, state, 4, 0, 0, {});
    FAIL() << "no error";
  } catch (const PackageError& e) {
    EXPECT_STREQ(e.what(), "Invalid data or offset for data type NTF_EEG");
  }
  // An unknown data type 99 with a negative offset is refused with PackageError as well.
  state.data_type = 99;
  EXPECT_THROW(read_samples(package, state, -1, 0, 0, {}), PackageError);
}

TEST(SampleCodec, PackageEndingEarlyFailsAfterTheSamplesThatFit) {
  // Three 16-bit samples need 6 bytes after offset 3, but only 5 remain; the two samples that fit
  // stay in the channel when PackageError is thrown.
  TemplateState state = make_state(16, 1, 1, 1, 3);
  const Bytes package = {0x10, 0, 0, 1, 0, 2, 0, 3};
  EXPECT_THROW(read_samples(package, state, 3, 0, 0, {}), PackageError);
  EXPECT_EQ(state.channel_samples.channel(0).size(), 2u);
}

}  // namespace
