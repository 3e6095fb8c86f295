// Routing by type byte, and the gesture, impedance and IMU decoders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/decoding/package_decoder.hpp"
#include "core/decoding/quaternion.hpp"
#include "decoder_harness.hpp"

namespace {

using namespace sensor::core;
using namespace sensor::core::decoding;
using namespace sensor::core::records;
using namespace sensor::testing;
using enum LumetType;
using F = FeatureMaps;

// Copies the float's bytes in host memory order, so the package carries the exact bit pattern of
// value, NaN and infinities included.
void put_f32(Bytes& out, float value) {
  std::uint8_t b[4];
  std::memcpy(b, &value, 4);
  out.insert(out.end(), b, b + 4);
}

// ---------------------------------------------------------------- dispatch

struct RouteCase {
  // Serves as the parameterised test name, so each must be unique and made of letters, digits and
  // underscores.
  std::string name;
  // Written into settings.feature_map; cases use 0, kAll or kAll with one bit cleared to show
  // which types depend on which bit.
  std::uint64_t features;
  bool ppg_on;
  bool spo2_on;
  bool transferring;
  // Index length of the EMG template only; the EEG, ECG, breath, magnetic-angle, PPG and SpO2
  // slots get two bytes, and the Euler, quaternion, acc and gyro slots get one.
  std::int64_t emg_index_length;
  Bytes package;
  // Expected return value of process_data_package for this package.
  bool result;
  std::optional<LumetType> slot;  // the slot that receives a record
  // Expected raw_data of the first sample in the receiving slot; unused when slot is nullopt.
  std::int64_t raw = 0;
};

class Routing : public ::testing::TestWithParam<RouteCase> {};

// Every slot a package could reach is configured, so a package sent to the wrong slot makes a
// record there and fails that slot's zero-record check.
TEST_P(Routing, SendsEachTypeToItsSlot) {
  const RouteCase& c = GetParam();
  DecoderHarness h;
  h.core.transferring() = c.transferring;
  h.settings.feature_map = c.features;
  h.settings.ppg_switch_on = c.ppg_on;
  h.settings.spo2_switch_on = c.spo2_on;
  h.configure(DATA_TYPE_EEG, one_channel_template(code(DataType::NTF_EEG), 2));
  h.configure(DATA_TYPE_ECG, one_channel_template(code(DataType::NTF_ECG), 2));
  h.configure(DATA_TYPE_BRTH, one_channel_template(code(DataType::NTF_BRTH), 2));
  h.configure(DATA_TYPE_EMG, one_channel_template(code(DataType::NTF_EMG), c.emg_index_length));
  h.configure(DATA_TYPE_MAG_ANGLE, one_channel_template(code(DataType::NTF_MAG_ANGLE_DATA), 2));
  h.configure(DATA_TYPE_PPG, one_channel_template(code(DataType::NTF_PPG), 2));
  h.configure(DATA_TYPE_SPO2, one_channel_template(code(DataType::NTF_SPO2), 2));
  // These five slots share a one-channel acc template with a one-byte index, which fits three-byte
  // packages such as {0x04, 1, 3}, whose single sample is 3.
  for (LumetType slot : {DATA_TYPE_EULER, DATA_TYPE_ZENTOR_QUAT, DATA_TYPE_QUATERNION, DATA_TYPE_ACC, DATA_TYPE_GYRO}) {
    h.configure(slot, one_channel_template(code(DataType::NTF_ACC), 1));
  }
  DecodeEnv env = h.env();
  EXPECT_EQ(process_data_package(env, c.package), c.result);
  // Exactly one record must land in the expected slot and none in any other, which catches both
  // misrouting and a record handed off twice.
  for (std::size_t s = 0; s < kTemplateCount; ++s) {
    const auto slot = static_cast<LumetType>(s);
    if (c.slot && *c.slot == slot) {
      ASSERT_EQ(h.records(slot), 1u) << "slot " << s;
      EXPECT_EQ(h.record(slot, 0).channels[0][0].raw_data, c.raw);
    } else {
      EXPECT_EQ(h.records(slot), 0u) << "slot " << s;
    }
  }
  // Refused packages in these cases return false without writing to output.errors.
  EXPECT_TRUE(h.output.errors.empty());
}

// Union of every feature bit the routing cases depend on; AccWithoutFeature clears only the acc
// bit to show it is checked per type.
constexpr std::uint64_t kAll =
    static_cast<std::uint64_t>(F::KRV_FEAT_IMU) | static_cast<std::uint64_t>(F::KRV_FEAT_PPG) |
    static_cast<std::uint64_t>(F::KRV_FEAT_EULER) | static_cast<std::uint64_t>(F::KRV_FEAT_QUAT) |
    static_cast<std::uint64_t>(F::KRV_FEAT_ACC) | static_cast<std::uint64_t>(F::KRV_FEAT_GYRO);

// The type byte's low seven bits pick the decoder, so 0x88 reaches EMG, 0x95 breath and 0x8D
// magnetic angle, while 0x00, 0x03, 0x14, 0x7F and 0x80 are refused. EEG, ECG, breath and EMG need
// no feature bit. PPG needs its switch, and SpO2 needs its switch plus the PPG bit. Acc is refused
// once its bit alone is cleared. Quaternion 0x05 goes to the ZENTOR_QUAT slot. Magnetic-angle
// packages skip byte three, so in {0x0D, 1, 0, 0xEE, 7} the sample is 7. Nothing is routed while
// transferring is false.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, Routing,
    ::testing::Values(
        RouteCase{"Empty", kAll, true, true, true, 2, {}, false, std::nullopt},
        RouteCase{"Eeg", 0, false, false, true, 2, {0x10, 1, 0, 9}, true, DATA_TYPE_EEG, 9},
        RouteCase{"EcgAndBreathNeedNoFeature", 0, false, false, true, 2, {0x11, 1, 0, 9}, true, DATA_TYPE_ECG, 9},
        RouteCase{"Breath", 0, false, false, true, 2, {0x95, 1, 0, 9}, true, DATA_TYPE_BRTH, 9},
        RouteCase{"HighBitIgnored", 0, false, false, true, 2, {0x88, 1, 0, 7}, true, DATA_TYPE_EMG, 7},
        RouteCase{"EmgOneByteIndex", 0, false, false, true, 1, {0x08, 1, 7}, true, DATA_TYPE_EMG, 7},
        RouteCase{"MagneticAngleSkipsByteThree",
                  0,
                  false,
                  false,
                  true,
                  2,
                  {0x0D, 1, 0, 0xEE, 7},
                  true,
                  DATA_TYPE_MAG_ANGLE,
                  7},
        RouteCase{"AdsIsNotHandled", kAll, true, true, true, 2, {0x14, 1, 0, 9}, false, std::nullopt},
        RouteCase{"UnknownType", kAll, true, true, true, 2, {0x7F, 1, 0, 9}, false, std::nullopt},
        RouteCase{"PpgOn", kAll, true, false, true, 2, {0x18, 1, 0, 4}, true, DATA_TYPE_PPG, 4},
        RouteCase{"PpgSwitchOff", kAll, false, true, true, 2, {0x18, 1, 0, 4}, false, std::nullopt},
        RouteCase{"Spo2WithoutPpgFeature", 0, true, true, true, 2, {0x17, 1, 0, 4}, false, std::nullopt},
        RouteCase{"Spo2On", kAll, false, true, true, 2, {0x17, 1, 0, 4}, true, DATA_TYPE_SPO2, 4},
        RouteCase{"ImuWithoutFeature", 0, true, true, true, 2, Bytes(15, 0x13), false, std::nullopt},
        RouteCase{
            "QuaternionGoesToItsOwnSlot", kAll, true, true, true, 2, {0x05, 1, 3}, true, DATA_TYPE_ZENTOR_QUAT, 3},
        RouteCase{"EulerWithoutFeature", 0, true, true, true, 2, {0x04, 1, 3}, false, std::nullopt},
        RouteCase{"Euler", kAll, true, true, true, 2, {0x04, 1, 3}, true, DATA_TYPE_EULER, 3},
        RouteCase{"Acc", kAll, true, true, true, 2, {0x01, 1, 3}, true, DATA_TYPE_ACC, 3},
        RouteCase{"Gyro", kAll, true, true, true, 2, {0x02, 1, 3}, true, DATA_TYPE_GYRO, 3},
        RouteCase{
            "MagneticAngleHighBit", 0, false, false, true, 2, {0x8D, 1, 0, 0xEE, 5}, true, DATA_TYPE_MAG_ANGLE, 5},
        RouteCase{"AccWithoutFeature",
                  kAll & ~static_cast<std::uint64_t>(F::KRV_FEAT_ACC),
                  true,
                  true,
                  true,
                  2,
                  {0x01, 1, 3},
                  false,
                  std::nullopt},
        RouteCase{"TypeZero", kAll, true, true, true, 2, {0x00, 1, 0, 9}, false, std::nullopt},
        RouteCase{"TypeThreeIsNoType", kAll, true, true, true, 2, {0x03, 1, 3}, false, std::nullopt},
        RouteCase{"OnlyBitSeven", kAll, true, true, true, 2, {0x80, 1, 0, 9}, false, std::nullopt},
        RouteCase{"NotTransferring", kAll, true, true, false, 2, {0x10, 1, 0, 9}, false, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// A second package with the same index still returns true but adds no second record.
TEST(Dispatch, RepeatedPackageIsConsumedWithoutHandOff) {
  DecoderHarness h;
  h.configure(DATA_TYPE_EEG, one_channel_template(code(DataType::NTF_EEG), 2));
  DecodeEnv env = h.env();
  const Bytes package = {0x10, 1, 0, 9};
  EXPECT_TRUE(process_data_package(env, package));
  EXPECT_TRUE(process_data_package(env, package));
  EXPECT_EQ(h.records(DATA_TYPE_EEG), 1u);
}

// ---------------------------------------------------------------- gesture

struct GestureCase {
  std::string name;
  // The test writes 1 followed by zeros over this many bytes, so the package index is always 1.
  std::int64_t index_length;
  Bytes body;  // after type byte and index
  bool result;
  // Expected data, raw_data, impedance and saturation of the single sample; nullopt means no
  // record is expected.
  std::optional<std::array<double, 4>> sample;  // data, raw, impedance, saturation
  // Whether the single error "Incomplete Gesture packet received" is expected.
  bool incomplete;
};

class Gestures : public ::testing::TestWithParam<GestureCase> {};

// Builds type byte 0x07, the index, then the body, and calls the gesture decoder directly, so
// routing plays no part.
TEST_P(Gestures, DecodeFourBytesAfterTheIndex) {
  const GestureCase& c = GetParam();
  DecoderHarness h;
  // At 15.625 one sample index spans 1000 / 15.625 = 64 ms, which the time-stamp tests below rely
  // on.
  h.configure(DATA_TYPE_GEST, one_channel_template(code(DataType::NTF_GEST), c.index_length, 15.625));
  Bytes package = {0x07};
  for (std::int64_t i = 0; i < c.index_length; ++i) package.push_back(i == 0 ? 1 : 0);
  package.insert(package.end(), c.body.begin(), c.body.end());
  DecodeEnv env = h.env();
  EXPECT_EQ(process_gesture_samples(env, package), c.result);
  if (c.incomplete) {
    EXPECT_EQ(h.output.errors, std::vector<std::string>{"Incomplete Gesture packet received"});
  } else {
    EXPECT_TRUE(h.output.errors.empty());
  }
  if (c.sample) {
    ASSERT_EQ(h.records(DATA_TYPE_GEST), 1u);
    const SampleValue& s = h.record(DATA_TYPE_GEST, 0).channels.at(0).at(0);
    EXPECT_EQ(s.data, (*c.sample)[0]);
    EXPECT_EQ(s.raw_data, (*c.sample)[1]);
    EXPECT_EQ(s.impedance, (*c.sample)[2]);
    EXPECT_EQ(s.saturation, (*c.sample)[3]);
  } else {
    EXPECT_EQ(h.records(DATA_TYPE_GEST), 0u);
  }
}

// Body bytes are value, raw, impedance and saturation. Impedance and saturation above 100 become
// 100, and value becomes 0 unless it equals raw. A package needs at least seven bytes and the
// whole body after the index. With a one-byte index, 6 bytes fail and 7 pass; a two-byte index
// needs 1 + 2 + 4 = 7 and a three-byte index needs 8. Bytes past the body are ignored.
INSTANTIATE_TEST_SUITE_P(
    Decoders, Gestures,
    ::testing::Values(
        GestureCase{"ClampsImpedance", 2, {5, 5, 120, 30}, true, std::array<double, 4>{5, 5, 100, 30}, false},
        GestureCase{
            "ValueDifferingFromRawIsZero", 2, {5, 6, 20, 101}, true, std::array<double, 4>{0, 6, 20, 100}, false},
        GestureCase{"ZeroValue", 2, {0, 6, 20, 30}, true, std::array<double, 4>{0, 6, 20, 30}, false},
        GestureCase{"HundredIsNotClamped", 2, {3, 3, 100, 100}, true, std::array<double, 4>{3, 3, 100, 100}, false},
        GestureCase{"ByteMaxima", 2, {255, 255, 255, 255}, true, std::array<double, 4>{255, 255, 100, 100}, false},
        GestureCase{"ValueAboveRawIsZero", 2, {9, 2, 0, 0}, true, std::array<double, 4>{0, 2, 0, 0}, false},
        GestureCase{
            "BytesAfterTheBodyAreIgnored", 2, {4, 4, 1, 2, 99, 99}, true, std::array<double, 4>{4, 4, 1, 2}, false},
        GestureCase{"OneByteIndexWithPad", 1, {5, 5, 1, 2, 0}, true, std::array<double, 4>{5, 5, 1, 2}, false},
        GestureCase{"SixBytes", 1, {5, 5, 1, 2}, false, std::nullopt, true},
        GestureCase{"SixBytesTwoByteIndex", 2, {5, 5, 1}, false, std::nullopt, true},
        // The body must lie inside the package whatever the index length.
        GestureCase{"ThreeByteIndexNeedsEightBytes", 3, {5, 5, 1}, false, std::nullopt, true}),
    [](const auto& info) { return info.param.name; });

// With a zero rate the package is accepted yet leaves the slot untouched: no record, and
// last_package_counter stays -1.
TEST(Gesture, WithoutRateIsConsumedUntouched) {
  DecoderHarness h;
  h.configure(DATA_TYPE_GEST, one_channel_template(code(DataType::NTF_GEST), 2, 0));
  DecodeEnv env = h.env();
  EXPECT_TRUE(process_gesture_samples(env, Bytes{0x07, 1, 0, 5, 5, 1, 1}));
  EXPECT_EQ(h.slot(DATA_TYPE_GEST).last_package_counter, -1);
  EXPECT_EQ(h.records(DATA_TYPE_GEST), 0u);
}

// Index 1 then 4 means packages 2 and 3 were lost. The decoder counts them and logs one Info line
// but adds no placeholder records, so only two records exist.
TEST(Gesture, LostPackagesAreCountedButNotFilled) {
  DecoderHarness h;
  h.configure(DATA_TYPE_GEST, one_channel_template(code(DataType::NTF_GEST), 2, 15.625));
  DecodeEnv env = h.env();
  EXPECT_TRUE(process_gesture_samples(env, Bytes{0x07, 1, 0, 1, 1, 1, 1}));
  EXPECT_TRUE(process_gesture_samples(env, Bytes{0x07, 4, 0, 2, 2, 1, 1}));  // 2 and 3 lost
  ASSERT_EQ(h.records(DATA_TYPE_GEST), 2u);
  const ExpectedRecord& r = h.record(DATA_TYPE_GEST, 1);
  EXPECT_EQ(r.lost_package_count, 2);
  ASSERT_EQ(r.channels.size(), 1u);
  ASSERT_EQ(r.channels[0].size(), 1u);
  // The sample takes the package index 4 as sample_index, and its time stamp is 4 × 64 = 256 ms.
  EXPECT_EQ(r.channels[0][0].sample_index, 4);
  EXPECT_EQ(r.channels[0][0].time_stamp_ms, 256);
  EXPECT_FALSE(r.channels[0][0].is_lost);
  // The line carries the harness MAC, the type byte 7 and the count of lost packages.
  EXPECT_EQ(h.log.texts(LogLevel::Info), std::vector<std::string>{"MSG|LOST SAMPLE|MAC|AA|TYPE|7|COUNT|2"});
}

// Packages 1 to 3 arrive in order, so the third sample gets index 3 and 3 × 64 = 192 ms, both
// taken from the package counter.
TEST(Gesture, TimeStampFromCounterAfterTheCheck) {
  DecoderHarness h;
  h.configure(DATA_TYPE_GEST, one_channel_template(code(DataType::NTF_GEST), 2, 15.625));
  DecodeEnv env = h.env();
  for (std::uint8_t i = 1; i <= 3; ++i) EXPECT_TRUE(process_gesture_samples(env, Bytes{0x07, i, 0, 1, 1, 1, 1}));
  const SampleValue& s = h.record(DATA_TYPE_GEST, 2).channels[0][0];
  EXPECT_EQ(s.sample_index, 3);
  EXPECT_EQ(s.time_stamp_ms, 192);
}

// ---------------------------------------------------------------- impedance

Bytes impedance_package(int type, std::uint16_t index, const std::vector<float>& impedance,
                        const std::vector<double>& saturation) {
  // Layout is the type byte, then the 16-bit index little-endian, then one float per channel of
  // impedance, then the saturation block.
  Bytes p = {static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8)};
  for (float v : impedance) put_f32(p, v);
  // NTF_IMPEDANCE carries saturation as floats and NTF_IMPEDANCE_EXT as 16-bit little-endian
  // integers. Both are in tenths, so 250 decodes as 25.0.
  for (double v : saturation) {
    if (type == code(DataType::NTF_IMPEDANCE)) {
      put_f32(p, static_cast<float>(v));
    } else {
      p.push_back(static_cast<std::uint8_t>(static_cast<int>(v)));
      p.push_back(static_cast<std::uint8_t>(static_cast<int>(v) >> 8));
    }
  }
  return p;
}

// Every impedance test decodes into an eight-channel slot at rate 500, which gives 1000 / 500 = 2
// ms per sample index.
struct ImpedanceFixture : ::testing::Test {
  DecoderHarness h;
  ImpedanceFixture() {
    LumetRecord c = one_channel_template(code(DataType::NTF_IMPEDANCE), 2, 500);
    c.channel_count = 8;
    c.channel_mask = 1u << 7;
    h.configure(DATA_TYPE_IMPEDANCE, c);
    // The decoder needs this channel count; resetting it makes packages be refused in the
    // device-information test.
    h.settings.impedance_channel_count = 8;
  }
  // A fresh env comes from the shared harness on each call, so the last package counter and the
  // lists carry over between calls.
  bool decode(int type, const Bytes& package) {
    DecodeEnv env = h.env();
    return process_impedance_samples(env, type, package);
  }
};

// 67 bytes = 3 header + 8 × 4 impedance + 8 × 4 saturation, and 51 bytes = 3 + 32 + 8 × 2. For
// either type, one byte short is refused with the incomplete error.
TEST_F(ImpedanceFixture, LengthDependsOnChannelsAndType) {
  const std::vector<float> imp(8, 1.0f);
  const std::vector<double> sat(8, 10.0);
  Bytes full18 = impedance_package(code(DataType::NTF_IMPEDANCE), 1, imp, sat);
  Bytes full22 = impedance_package(code(DataType::NTF_IMPEDANCE_EXT), 2, imp, sat);
  EXPECT_EQ(full18.size(), 67u);
  EXPECT_EQ(full22.size(), 51u);
  EXPECT_FALSE(decode(code(DataType::NTF_IMPEDANCE), Bytes(full18.begin(), full18.end() - 1)));
  EXPECT_FALSE(decode(code(DataType::NTF_IMPEDANCE_EXT), Bytes(full22.begin(), full22.end() - 1)));
  EXPECT_EQ(h.output.errors, std::vector<std::string>(2, "Incomplete Impedance packet received"));
  EXPECT_TRUE(decode(code(DataType::NTF_IMPEDANCE), full18));
  EXPECT_TRUE(decode(code(DataType::NTF_IMPEDANCE_EXT), full22));
  EXPECT_EQ(h.records(DATA_TYPE_IMPEDANCE), 2u);
}

TEST_F(ImpedanceFixture, SaturationIsTenthsAndRawItsIntegerPart) {
  std::vector<float> imp(8, 3.5f);
  // Channel 2's impedance is NaN, so its sample reports 0.0 while the impedance list keeps NaN.
  imp[2] = NAN;
  ASSERT_TRUE(decode(code(DataType::NTF_IMPEDANCE_EXT),
                     impedance_package(code(DataType::NTF_IMPEDANCE_EXT), 1, imp, std::vector<double>(8, 250))));
  const ExpectedRecord& ext = h.record(DATA_TYPE_IMPEDANCE, 0);
  ASSERT_EQ(ext.channels.size(), 8u);
  // 250 tenths gives saturation 25.0, and raw_data is its integer part, 25.
  EXPECT_EQ(ext.channels[0][0].saturation, 25.0);
  EXPECT_EQ(ext.channels[0][0].raw_data, 25);
  EXPECT_EQ(ext.channels[0][0].impedance, 3.5);
  EXPECT_EQ(ext.channels[0][0].data, 3.5);
  EXPECT_EQ(ext.channels[2][0].data, 0.0);
  EXPECT_EQ(ext.channels[2][0].impedance, 0.0);
  EXPECT_TRUE(std::isnan(h.core.lock()->impedance_lists().impedance[2]));
  EXPECT_EQ(ext.channels[5][0].channel_index, 5);
  EXPECT_EQ(ext.channels[5][0].sample_index, 1);
  // Index 1 at 2 ms per index gives a time stamp of 2 ms.
  EXPECT_EQ(ext.channels[5][0].time_stamp_ms, 2);

  ASSERT_TRUE(decode(code(DataType::NTF_IMPEDANCE),
                     impedance_package(code(DataType::NTF_IMPEDANCE), 2, imp, std::vector<double>(8, 127.0))));
  const SampleValue& s = h.record(DATA_TYPE_IMPEDANCE, 1).channels[0][0];
  // On the float path, 127.0 tenths is 12.7 and raw_data is 12.
  EXPECT_DOUBLE_EQ(s.saturation, 12.7);
  EXPECT_EQ(s.raw_data, 12);
}

// One package, one case per channel: saturation is tenths, rawData its integer
// part toward zero, and non-finite values become 0.0 in the samples only.
TEST_F(ImpedanceFixture, FloatBlocksPerChannel) {
  struct Channel {
    float impedance;
    float saturation;
    double want_impedance;
    double want_saturation;
    std::int64_t want_raw;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Raw truncates toward zero, so -1.5 gives -1 and 1.999 gives 1. A non-finite impedance or
  // saturation becomes 0.0 in the sample. A large finite one such as 1e9 tenths stays 1e8, with
  // raw 100000000.
  const Channel table[8] = {{1.5f, 127.0f, 1.5, 12.7, 12},
                            {2.0f, -15.0f, 2.0, -1.5, -1},
                            {3.0f, 19.99f, 3.0, static_cast<double>(19.99f) / 10, 1},
                            {4.0f, NAN, 4.0, 0.0, 0},
                            {inf, -inf, 0.0, 0.0, 0},
                            {-inf, 5.0f, 0.0, 0.5, 0},
                            {NAN, 0.0f, 0.0, 0.0, 0},
                            {-7.25f, 1e9f, -7.25, 1e8, 100000000}};
  std::vector<float> impedance;
  std::vector<double> saturation;
  for (const Channel& c : table) {
    impedance.push_back(c.impedance);
    saturation.push_back(c.saturation);
  }
  // All eight channels travel in one package; row c of the table becomes channel c of the record.
  ASSERT_TRUE(decode(code(DataType::NTF_IMPEDANCE),
                     impedance_package(code(DataType::NTF_IMPEDANCE), 1, impedance, saturation)));
  const ExpectedRecord& r = h.record(DATA_TYPE_IMPEDANCE, 0);
  ASSERT_EQ(r.channels.size(), 8u);
  for (std::size_t c = 0; c < 8; ++c) {
    const SampleValue& s = r.channels[c].at(0);
    EXPECT_EQ(s.impedance, table[c].want_impedance) << "channel " << c;
    EXPECT_EQ(s.data, table[c].want_impedance) << "channel " << c;
    EXPECT_DOUBLE_EQ(s.saturation, table[c].want_saturation) << "channel " << c;
    EXPECT_EQ(s.raw_data, table[c].want_raw) << "channel " << c;
  }
  // The lists keep the values as read.
  EXPECT_TRUE(std::isinf(h.core.lock()->impedance_lists().impedance[4]));
  EXPECT_TRUE(std::isnan(h.core.lock()->impedance_lists().saturation[3]));
}

// The second package repeats index 1, so it is accepted but makes no second record. Its values 9
// never reach the lists, which keep 1.0 and 5 tenths = 0.5.
TEST_F(ImpedanceFixture, RepeatLeavesTheListsAlone) {
  ASSERT_TRUE(decode(
      code(DataType::NTF_IMPEDANCE_EXT),
      impedance_package(code(DataType::NTF_IMPEDANCE_EXT), 1, std::vector<float>(8, 1), std::vector<double>(8, 5))));
  EXPECT_TRUE(decode(
      code(DataType::NTF_IMPEDANCE_EXT),
      impedance_package(code(DataType::NTF_IMPEDANCE_EXT), 1, std::vector<float>(8, 9), std::vector<double>(8, 9))));
  EXPECT_EQ(h.core.lock()->impedance_lists().impedance, std::vector<double>(8, 1.0));
  EXPECT_EQ(h.core.lock()->impedance_lists().saturation, std::vector<double>(8, 0.5));
  EXPECT_EQ(h.records(DATA_TYPE_IMPEDANCE), 1u);
}

// With sample_rate 0 the sample index still follows the package index, while every time stamp is
// 0.
TEST_F(ImpedanceFixture, WithoutRateTimeStampsAreZero) {
  h.slot(DATA_TYPE_IMPEDANCE).sample_rate = 0;
  for (std::uint16_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(decode(
        code(DataType::NTF_IMPEDANCE_EXT),
        impedance_package(code(DataType::NTF_IMPEDANCE_EXT), i, std::vector<float>(8, 1), std::vector<double>(8, 5))));
  }
  EXPECT_EQ(h.record(DATA_TYPE_IMPEDANCE, 2).channels[0][0].sample_index, 3);
  EXPECT_EQ(h.record(DATA_TYPE_IMPEDANCE, 2).channels[0][0].time_stamp_ms, 0);
}

// Without impedance_channel_count, each package is refused and the warning is logged only once
// across both calls. The package counter is never advanced.
TEST_F(ImpedanceFixture, WithoutDeviceInformationIsRefusedAndReportedOnce) {
  h.settings.impedance_channel_count.reset();
  const Bytes package =
      impedance_package(code(DataType::NTF_IMPEDANCE_EXT), 1, std::vector<float>(8, 1), std::vector<double>(8, 5));
  EXPECT_FALSE(decode(code(DataType::NTF_IMPEDANCE_EXT), package));
  EXPECT_FALSE(decode(code(DataType::NTF_IMPEDANCE_EXT), package));
  EXPECT_EQ(h.log.texts(LogLevel::Warning).size(), 1u);
  EXPECT_EQ(h.slot(DATA_TYPE_IMPEDANCE).last_package_counter, -1);
}

// ---------------------------------------------------------------- IMU

struct ImuFixture : ::testing::Test {
  DecoderHarness h;
  // Only the IMU feature is enabled. contains_qat6 decides whether each sample carries x, y and z
  // after its six 16-bit values: 15 bytes per one-sample package without it, 51 per two-sample
  // package with it.
  void configure(std::int64_t samples, bool quaternion) {
    h.settings.feature_map = static_cast<std::uint64_t>(F::KRV_FEAT_IMU);
    h.settings.contains_qat6 = quaternion;
    // Acc and gyro get three signed 16-bit channels, and their minimum equals the samples per
    // package, so each accepted package yields one record.
    for (LumetType slot : {DATA_TYPE_ACC, DATA_TYPE_GYRO}) {
      LumetRecord c = one_channel_template(code(DataType::NTF_ACC), 2, 100);
      c.channel_count = 3;
      c.channel_mask = 0xFF;
      c.resolution_bits = 16;
      c.resolution_signed = 1;
      c.package_sample_count = samples;
      c.min_package_sample_count = samples;
      h.configure(slot, c);
    }
    // Four quaternion channels, 31 signed bits and QUAT_SCALE in k; a later test sets k to 0 to
    // make quaternion decoding fail.
    LumetRecord q = one_channel_template(code(DataType::NTF_QUATERNION), 2, 100);
    q.channel_count = 4;
    q.channel_mask = 14;
    q.resolution_bits = 31;
    q.resolution_signed = 1;
    q.package_sample_count = samples;
    q.min_package_sample_count = samples;
    q.k = QUAT_SCALE;
    h.configure(DATA_TYPE_QUATERNION, q);
    // The Euler slot has no index bytes and no resolution; its three angle channels are filled
    // from the quaternion, not from package bytes.
    LumetRecord e = one_channel_template(code(DataType::NTF_EULER_DATA), 0, 100);
    e.channel_count = 3;
    e.channel_mask = 7;
    e.resolution_bits = 0;
    e.package_sample_count = samples;
    e.min_package_sample_count = samples;
    h.configure(DATA_TYPE_EULER, e);
  }
  // Type 0x13 and a 16-bit little-endian index come first. Each sample has six 16-bit
  // little-endian values 1 to 6: acc reads 1 to 3 and gyro reads 4 to 6. With quaternion set, it
  // adds x, y and z as round(v × 2^30) in four little-endian bytes each.
  static Bytes package(std::uint16_t index, std::int64_t samples, bool quaternion, double x = 0, double y = 0,
                       double z = 0) {
    Bytes p = {0x13, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8)};
    for (std::int64_t s = 0; s < samples; ++s) {
      for (int i = 0; i < 6; ++i) {
        p.push_back(static_cast<std::uint8_t>(i + 1));
        p.push_back(0);
      }
      if (!quaternion) continue;
      for (double v : {x, y, z}) {
        // Going through int32 turns negative values into their two's-complement bytes.
        const auto raw = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(v * 1073741824.0)));
        for (int b = 0; b < 4; ++b) p.push_back(static_cast<std::uint8_t>(raw >> (8 * b)));
      }
    }
    return p;
  }
  bool decode(const Bytes& p) {
    DecodeEnv env = h.env();
    return process_data_package(env, p);
  }
};

// 15 bytes = 3 header + 6 × 2 for one sample. A byte short and a byte over are both refused with
// the IMU incomplete error.
TEST_F(ImuFixture, LengthMustBeExact) {
  configure(1, false);
  const Bytes good = package(1, 1, false);
  ASSERT_EQ(good.size(), 15u);
  EXPECT_FALSE(decode(Bytes(good.begin(), good.end() - 1)));
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(decode(longer));
  EXPECT_EQ(h.output.errors, std::vector<std::string>(2, "Incomplete IMU packet received"));
  EXPECT_TRUE(decode(good));
  ASSERT_EQ(h.records(DATA_TYPE_ACC), 1u);
  ASSERT_EQ(h.records(DATA_TYPE_GYRO), 1u);
  EXPECT_EQ(h.record(DATA_TYPE_ACC, 0).channels[2][0].raw_data, 3);
  EXPECT_EQ(h.record(DATA_TYPE_GYRO, 0).channels[0][0].raw_data, 4);
  EXPECT_EQ(h.records(DATA_TYPE_QUATERNION), 0u);
  EXPECT_EQ(h.records(DATA_TYPE_EULER), 0u);
  // Without contains_qat6 the quaternion slot never gets channels.
  EXPECT_EQ(h.slot(DATA_TYPE_QUATERNION).channel_samples.channel_count(), 0u);
}

// 51 bytes = 3 + 2 × (12 + 3 × 4).
TEST_F(ImuFixture, QuaternionPackageOfTwoSamplesIsFiftyOneBytes) {
  configure(2, true);
  const Bytes good = package(1, 2, true, 0.6, 0, 0);
  ASSERT_EQ(good.size(), 51u);
  EXPECT_TRUE(decode(good));
  ASSERT_EQ(h.records(DATA_TYPE_QUATERNION), 1u);
  const ExpectedRecord& q = h.record(DATA_TYPE_QUATERNION, 0);
  // x = 0.6 with y = z = 0 gives w = √(1 − 0.36) = 0.8 in channel 0 and x in channel 1; the check
  // uses the second sample.
  EXPECT_NEAR(q.channels[0][1].data, 0.8, 1e-9);
  EXPECT_NEAR(q.channels[1][1].data, 0.6, 1e-9);
  const ExpectedRecord& e = h.record(DATA_TYPE_EULER, 0);
  // Roll = atan2(2 · 0.8 · 0.6, 1 − 2 · 0.36) = atan2(0.96, 0.28) ≈ 73.74 degrees.
  EXPECT_NEAR(e.channels[0][0].data, 73.73979529168804, 1e-7);
  EXPECT_EQ(e.channels[1][1].channel_index, 1);
  EXPECT_EQ(e.channels[2][1].sample_index, 1);
}

// Packages 2 to 4 are lost, so both Euler and quaternion get three placeholder records between the
// two real ones, five in all.
TEST_F(ImuFixture, LostQuaternionPackagesGetOrientationPlaceholders) {
  configure(2, true);
  EXPECT_TRUE(decode(package(1, 2, true, 0.6, 0, 0)));
  EXPECT_TRUE(decode(package(5, 2, true, 0, 0.8, 0)));  // packages 2 to 4 lost
  ASSERT_EQ(h.records(DATA_TYPE_EULER), 5u);
  const ExpectedRecord& lost = h.record(DATA_TYPE_EULER, 1);
  EXPECT_TRUE(lost.channels[0][0].is_lost);
  EXPECT_EQ(lost.channels[0][0].data, 0.0);
  EXPECT_EQ(lost.channels[0][0].sample_index, 2);
  const ExpectedRecord& q_lost = h.record(DATA_TYPE_QUATERNION, 1);
  // Placeholders carry quaternion w = 1.0 and Euler angles 0.0, and both are marked is_lost.
  EXPECT_EQ(q_lost.channels[0][0].data, 1.0);
  EXPECT_TRUE(q_lost.channels[0][0].is_lost);
  // The newest samples get their own angles.
  const ExpectedRecord& latest = h.record(DATA_TYPE_EULER, 4);
  EXPECT_FALSE(latest.channels[1][0].is_lost);
  EXPECT_NEAR(latest.channels[1][0].data, 73.73979529168804, 1e-7);
  EXPECT_EQ(h.record(DATA_TYPE_QUATERNION, 4).lost_package_count, 3);
  // At two samples per package, package 5 starts at index 2 × (5 − 1) = 8. For y = 0.8, pitch =
  // asin(2 · 0.6 · 0.8) ≈ 73.74 in channel 1.
  EXPECT_EQ(latest.channels[1][0].sample_index, 8);
}

TEST_F(ImuFixture, RepeatedQuaternionStillHandsOffAndKeepsTheResult) {
  configure(2, true);
  // A minimum of 3 keeps two-sample packages from forming a record, so samples stay buffered. The
  // repeated index 1 leaves the buffer at 2.
  h.slot(DATA_TYPE_QUATERNION).min_package_sample_count = 3;
  EXPECT_TRUE(decode(package(1, 2, true)));
  EXPECT_EQ(h.records(DATA_TYPE_QUATERNION), 0u);
  EXPECT_TRUE(decode(package(1, 2, true)));
  EXPECT_EQ(h.slot(DATA_TYPE_QUATERNION).channel_samples.channel(0).size(), 2u);
  // A quaternion record that cannot decode makes the result false; acc and gyro still go on.
  h.slot(DATA_TYPE_QUATERNION).k = 0;
  EXPECT_FALSE(decode(package(2, 2, true)));
  EXPECT_EQ(h.records(DATA_TYPE_ACC), 2u);
}

// An Euler template that can never be cut (no or a huge minimum) must not
// gather angles without end; the quaternion record goes on as usual.
TEST_F(ImuFixture, EulerAnglesThatCanNeverBeSentAreNotKept) {
  // configure runs again each round and records_before is taken after it, so each minimum is
  // judged on its own 50 packages.
  for (const std::int64_t minimum : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 40}) {
    configure(2, true);
    h.slot(DATA_TYPE_EULER).min_package_sample_count = minimum;
    const std::size_t records_before = h.records(DATA_TYPE_QUATERNION);
    for (std::uint16_t i = 1; i <= 50; ++i) EXPECT_TRUE(decode(package(i, 2, true, 0.6, 0, 0)));
    EXPECT_EQ(h.records(DATA_TYPE_QUATERNION) - records_before, 50u) << minimum;
    const ChannelSamples& euler = h.slot(DATA_TYPE_EULER).channel_samples;
    // For every minimum the Euler buffer stays empty and nothing is logged at Error level.
    for (std::size_t c = 0; c < euler.channel_count(); ++c) EXPECT_TRUE(euler.channel(c).empty()) << minimum;
    EXPECT_TRUE(h.log.texts(LogLevel::Error).empty());
  }
}

// Vector part in; expected w and the angles in degrees out.
struct OrientationCase {
  double x, y, z;
  double w, roll, pitch, yaw;
};

class Orientations : public ::testing::TestWithParam<OrientationCase> {};

TEST_P(Orientations, FollowFromXyz) {
  const OrientationCase& c = GetParam();
  const Orientation o = orientation_from_xyz(c.x, c.y, c.z);
  EXPECT_NEAR(o.w, c.w, 1e-9);
  EXPECT_NEAR(o.roll, c.roll, 1e-9);
  EXPECT_NEAR(o.pitch, c.pitch, 1e-9);
  EXPECT_NEAR(o.yaw, c.yaw, 1e-9);
}

// Expected values follow roll = atan2(2(wx + yz), 1 − 2(x² + y²)), pitch = asin(2(wy − zx)) and
// yaw = atan2(2(wz + xy), 1 − 2(y² + z²)). For 0.6, 0.6, 0.6 the squares sum to 1.08 and w is
// expected as 0. Roll is then atan2(0.72, 1 − 1.44) and pitch asin(−0.72).
INSTANTIATE_TEST_SUITE_P(
    Imu, Orientations,
    ::testing::Values(
        OrientationCase{0, 0, 0, 1, 0, 0, 0}, OrientationCase{0.6, 0, 0, 0.8, 73.73979529168804, 0, 0},
        OrientationCase{0, 0.8, 0, 0.6, 180, 73.73979529168804, 180},
        OrientationCase{0.6, 0.6, 0.6, 0, std::atan2(0.72, 1 - 1.44) * 180 / M_PI, std::asin(-0.72) * 180 / M_PI,
                        std::atan2(0.72, 1 - 1.44) * 180 / M_PI},
        // Yaw alone, then mixed axes that expose any swapped term.
        OrientationCase{0, 0, 0.6, 0.8, 0, 0, 73.73979529168804}, OrientationCase{0.5, 0.5, 0.5, 0.5, 90, 0, 90},
        OrientationCase{-0.5, 0.5, 0.5, 0.5, 0, 90, 0},
        OrientationCase{0.1, 0.2, 0.3, 0.9273618495495703, 18.747918508959966, 18.116174115139767, 38.867739918988164},
        OrientationCase{0.3, -0.2, 0.1, 0.9273618495495703, 34.90968381173261, -25.52753065363457, 4.160771061814917}));

// Here y is chosen so that 2 · √(1 − y²) · y rounds just above 1. Pitch must still come out as
// exactly ±90, where a plain asin would give NaN.
TEST(Imu, PitchSineBeyondOneIsClampedToExactlyNinety) {
  const double y = 0.7071067791647403;
  const double w = std::sqrt(1 - y * y);
  ASSERT_GT(2 * (w * y), 1.0);
  EXPECT_EQ(orientation_from_xyz(0, y, 0).pitch, 90.0);
  EXPECT_EQ(orientation_from_xyz(0, -y, 0).pitch, -90.0);
}

}  // namespace
