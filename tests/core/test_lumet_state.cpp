/*
 * Round-trips LumetRecord through its byte state. state_of sizes a buffer by LumetState::size()
 * and writes into it. read_lumet_state reads the whole record back, or read_lumet_fields and then
 * read_lumet_samples read it in two steps. A parameterised suite checks a range of records to the
 * bit, and checks that writing what was read gives the same bytes again. Other tests pin the size
 * of a state whose channels share values and the floor on bytes per sample, and check that every
 * truncation, each targeted corruption of eeg_record()'s state and a bad single-sample state throw
 * WireFormatError.
 */
#include "core/records/lumet_state.hpp"
#include "core/records/lumet_wire.hpp"
#include "lumet_fixtures.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace sensor::core;
using namespace sensor::core::records;
using fixtures::full_record;

// The buffer is sized from the state itself, so write fills it exactly.
std::vector<std::uint8_t> state_of(const LumetRecord& record) {
  const LumetState state(record, record.channel_samples);
  std::vector<std::uint8_t> bytes(state.size());
  state.write(bytes);
  return bytes;
}

// Reals by their bits, not their values: NaN and -0.0 must come back as they went.
bool same_to_the_bit(const LumetRecord& a, const LumetRecord& b) {
  // Each sample becomes eight 64-bit words: integers widened, reals bit_cast, the lost mark as 0
  // or 1, so two samples match only if every bit does.
  const auto key = [](const SampleValue& v) {
    return std::array{static_cast<std::uint64_t>(v.time_stamp_ms), static_cast<std::uint64_t>(v.channel_index),
                      static_cast<std::uint64_t>(v.sample_index),  static_cast<std::uint64_t>(v.raw_data),
                      std::bit_cast<std::uint64_t>(v.data),        std::bit_cast<std::uint64_t>(v.impedance),
                      std::bit_cast<std::uint64_t>(v.saturation),  std::uint64_t{v.is_lost}};
  };
  // Copies with the samples cleared let operator== judge the remaining fields; the samples are
  // then compared channel by channel.
  LumetRecord fields_a = a, fields_b = b;
  fields_a.channel_samples.clear();
  fields_b.channel_samples.clear();
  if (!(fields_a == fields_b) || a.channel_samples.channel_count() != b.channel_samples.channel_count()) return false;
  for (std::size_t c = 0; c < a.channel_samples.channel_count(); ++c) {
    const auto x = a.channel_samples.channel(c), y = b.channel_samples.channel(c);
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (key(x[i]) != key(y[i])) return false;
    }
  }
  return true;
}

// An EEG record as the decoder cuts it: 8 channels of 10 samples that share their time stamps, indices and lost
// marks; 24-bit raw values; values that went through float32; no impedance.
LumetRecord eeg_record() {
  LumetRecord record;
  record.device_mac = "0A:1B:2C:3D:50:0A";
  record.sample_rate = 500.0;
  record.channel_count = 8;
  record.package_sample_count = 1;
  record.resolution_bits = 24;
  record.resolution_signed = 1;
  record.channel_mask = 0xFF;
  record.min_package_sample_count = 10;
  for (std::int64_t c = 0; c < 8; ++c) {
    auto& channel = record.channel_samples.add_channel();
    for (std::int64_t i = 0; i < 10; ++i) {
      // Every channel gets the same indices 5000 to 5009, and time stamps twice the index, 2 ms
      // apart as at 500 Hz.
      const std::int64_t index = 5000 + i;
      // The modulo and the shift keep raw in the signed 24-bit range: c = 0, i = 0 gives 0 -
      // 8388608, the minimum, and no result exceeds 16777215 - 8388608 = 8388607.
      const std::int64_t raw = ((c * 7919 + i * 104729) % 16777216) - 8388608;
      // Passing the value through float leaves only values that float32 holds exactly.
      channel.push_back(
          {index * 2, c, index, raw, static_cast<double>(static_cast<float>(raw * 0.02235)), 0.0, 0.0, false});
    }
  }
  return record;
}

// make is called once per sample, channel by channel; with per_channel 0 it is never called, so an
// empty function may be passed.
LumetRecord with_samples(std::size_t channels, std::size_t per_channel,
                         const std::function<SampleValue(std::size_t, std::size_t)>& make) {
  LumetRecord record;
  record.device_mac = "AA";
  record.channel_count = static_cast<std::int64_t>(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    auto& channel = record.channel_samples.add_channel();
    for (std::size_t i = 0; i < per_channel; ++i) channel.push_back(make(c, i));
  }
  return record;
}

struct Kept {
  const char* name;
  std::function<LumetRecord()> make;
};

class LumetStateKeeps : public ::testing::TestWithParam<Kept> {};

TEST_P(LumetStateKeeps, EveryFieldToTheBit) {
  const LumetRecord record = GetParam().make();
  const auto state = state_of(record);
  LumetRecord read;
  read_lumet_state(state, read);
  EXPECT_TRUE(same_to_the_bit(read, record));
  // Writing the read record again must yield the same bytes, so no field is lost or altered on the
  // way.
  EXPECT_EQ(state_of(read), state);
  // In two steps: the fields leave the samples as they were, which the second step then reads.
  LumetRecord in_steps;
  // The placeholder sample shows that the fields step leaves the samples alone, and the final
  // comparison shows that the samples step replaces them rather than adding to them.
  in_steps.channel_samples.add_channel().push_back(fixtures::sample(0, 1));
  const ChannelSamples before = in_steps.channel_samples;
  read_lumet_fields(state, in_steps);
  EXPECT_EQ(in_steps.channel_samples, before);
  read_lumet_samples(state, in_steps.channel_samples);
  EXPECT_TRUE(same_to_the_bit(in_steps, record));
}

// The cases cover channels that share their values and channels that do not, no channels, channels
// without samples, all-lost samples, full-width integers and reals that float32 would alter.
INSTANTIATE_TEST_SUITE_P(Cases, LumetStateKeeps,
                         ::testing::Values(Kept{"channels_of_4_0_2", full_record}, Kept{"eeg", eeg_record},
                                           Kept{"no_channels",
                                                [] {
                                                  LumetRecord record = full_record();
                                                  // Every field of the full record, but not one
                                                  // channel.
                                                  record.channel_samples.clear();
                                                  return record;
                                                }},
                                           Kept{"empty_channels", [] { return with_samples(3, 0, nullptr); }},
                                           Kept{"lost_placeholders",
                                                [] {
                                                  return with_samples(4, 6, [](std::size_t c, std::size_t i) {
                                                    return SampleValue{static_cast<std::int64_t>(i),
                                                                       static_cast<std::int64_t>(c),
                                                                       static_cast<std::int64_t>(i),
                                                                       0,
                                                                       0.0,
                                                                       0.0,
                                                                       0.0,
                                                                       true};
                                                  });
                                                }},
                                           Kept{"full_width_extremes",
                                                [] {
                                                  // Integers at the int64 limits, so no narrower
                                                  // coding fits them; reals at double's maximum, its
                                                  // smallest denormal and minus infinity.
                                                  return with_samples(2, 3, [](std::size_t c, std::size_t i) {
                                                    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
                                                    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
                                                    // (c + i) % 2 alternates along each channel and puts
                                                    // the two channels out of step: channel 0 starts at
                                                    // lo, channel 1 at hi.
                                                    const std::int64_t value = (c + i) % 2 == 0 ? lo : hi;
                                                    return SampleValue{value,
                                                                       value == lo ? hi : lo,
                                                                       value,
                                                                       hi - static_cast<std::int64_t>(i),
                                                                       std::numeric_limits<double>::max(),
                                                                       std::numeric_limits<double>::denorm_min(),
                                                                       -std::numeric_limits<double>::infinity(),
                                                                       i == 1};
                                                  });
                                                }},
                                           Kept{"reals_that_float32_would_change",
                                                [] {
                                                  return with_samples(2, 4, [](std::size_t c, std::size_t i) {
                                                    // A NaN with a payload, negative zero, 0.1 and 1e300
                                                    // each change on a trip through float32; impedance
                                                    // takes them in reverse order, and saturation
                                                    // differs per channel.
                                                    const double odd[] = {std::nan("0x12345"), -0.0, 0.1, 1e300};
                                                    return SampleValue{0,       static_cast<std::int64_t>(c),
                                                                       0,       0,
                                                                       odd[i],  odd[3 - i],
                                                                       0.1 * c, false};
                                                  });
                                                }},
                                           Kept{"channels_alike_but_for_one_sample",
                                                [] {
                                                  LumetRecord record = eeg_record();
                                                  // Only one sample index in channel 7 and one lost
                                                  // mark in channel 3 differ, so sharing must be
                                                  // judged on every sample.
                                                  record.channel_samples.channel(7)[9].sample_index += 1;
                                                  record.channel_samples.channel(3)[0].is_lost = true;
                                                  return record;
                                                }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LumetState, SaysOnceWhatTheSamplesShare) {
  const auto state = state_of(eeg_record());
  // Header, MAC, counts; then time stamps and indices once for all channels (10 bytes each), channel indices
  // once per channel, raw values in 3 bytes, values as float32, impedance, saturation and lost marks once.
  const std::size_t expected =
      105 + 4 + 17 + 4 + 8 * 4 + (10 + 10) + (1 + 64) + (10 + 10) + (10 + 80 * 3) + (1 + 80 * 4) + 3 * 9;
  EXPECT_EQ(state.size(), expected);
  // Less than a fifth of what the 80 samples would take as separate sample states.
  EXPECT_LT(state.size(), 80 * kSampleStateSize / 5);
}

TEST(LumetState, ManyLikeSamplesStillTakeAByteEach) {
  // 10000 identical samples: even with every field one value for all, the state must grow with the
  // count, staying within kMaxStateSamplesPerByte samples per byte.
  const LumetRecord record = with_samples(2, 5000, [](std::size_t, std::size_t) { return SampleValue{}; });
  const auto state = state_of(record);
  EXPECT_GE(state.size() * kMaxStateSamplesPerByte, 10000u);
  LumetRecord read;
  read_lumet_state(state, read);
  // Default samples hold no odd reals, so operator== suffices here.
  EXPECT_EQ(read, record);
}

// Refused whole and refused by the reading of the fields alone, which is all that checks a state whose samples
// are read later.
void expect_refused(std::span<const std::uint8_t> state) {
  // Fresh records for each read, so nothing left from an earlier read can hide a refusal.
  LumetRecord whole, fields;
  EXPECT_THROW(read_lumet_state(state, whole), WireFormatError);
  EXPECT_THROW(read_lumet_fields(state, fields), WireFormatError);
}

TEST(LumetState, EveryTruncationIsRefused) {
  for (const LumetRecord& record : {full_record(), eeg_record()}) {
    const auto state = state_of(record);
    // Every proper prefix, down to the empty span, must throw.
    for (std::size_t length = 0; length < state.size(); ++length) {
      SCOPED_TRACE(length);
      expect_refused(std::span(state).first(length));
    }
  }
}

// Where the parts of eeg_record()'s state lie.
constexpr std::size_t kMacLengthAt = 1 + 13 * 8;
// After the 4-byte MAC length and the 17 MAC characters.
constexpr std::size_t kChannelCountAt = kMacLengthAt + 4 + 17;
constexpr std::size_t kCountsAt = kChannelCountAt + 4;
// After the channel count and eight 4-byte sample counts.
constexpr std::size_t kFieldsAt = kCountsAt + 8 * 4;
constexpr std::size_t kChannelFieldAt = kFieldsAt + 20;  // after the time stamps
// Skips the channel indices (65 = 1 + 64) and the sample indices (20), as in the size sum above.
constexpr std::size_t kRawFieldAt = kChannelFieldAt + 65 + 20;
// Skips the raw field (250 = 10 + 80 * 3), the float32 values (321 = 1 + 80 * 4) and the 9-byte
// impedance and saturation fields.
constexpr std::size_t kLostFieldAt = kRawFieldAt + 250 + 321 + 9 + 9;

void put_u32(std::vector<std::uint8_t>& state, std::size_t at, std::uint32_t value) {
  // at + 4 must lie within the state.
  std::memcpy(state.data() + at, &value, 4);  // the test machines are little-endian, as the state is
}

struct Spoiled {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> spoil;
};

class LumetStateSpoiled : public ::testing::TestWithParam<Spoiled> {};

TEST_P(LumetStateSpoiled, IsRefusedWithoutReadingOutside) {
  auto state = state_of(eeg_record());
  // These guards fail first if the layout moves, so a spoil cannot hit some other byte and pass
  // for the wrong reason.
  ASSERT_EQ(state[kRawFieldAt], 2);   // packed
  ASSERT_EQ(state[kLostFieldAt], 0);  // one value for all
  GetParam().spoil(state);
  expect_refused(state);
}

// Each case breaks one rule: a version on either side, a byte past the end, a count that claims an
// extra sample or makes channel 1 differ, counts and lengths at the 32-bit maximum, coding 3 or 4
// where raw has 2, packed widths 0 and 9 where 3 was written, and lost fields with another coding
// or a mark of 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, LumetStateSpoiled,
    ::testing::Values(Spoiled{"older_version", [](auto& s) { s[0] = kRecordStateVersion - 1; }},
                      Spoiled{"newer_version", [](auto& s) { s[0] = kRecordStateVersion + 1; }},
                      Spoiled{"trailing_byte", [](auto& s) { s.push_back(0); }},
                      Spoiled{"one_sample_more", [](auto& s) { put_u32(s, kCountsAt, 11); }},
                      Spoiled{"channels_no_longer_alike", [](auto& s) { put_u32(s, kCountsAt + 4, 9); }},
                      Spoiled{"huge_counts",
                              [](auto& s) {
                                // All eight counts at once, so the channels still agree and only
                                // the state's size can expose them.
                                for (std::size_t c = 0; c < 8; ++c) put_u32(s, kCountsAt + 4 * c, 0xFFFFFFFF);
                              }},
                      Spoiled{"huge_channel_count", [](auto& s) { put_u32(s, kChannelCountAt, 0xFFFFFFFF); }},
                      Spoiled{"huge_mac", [](auto& s) { put_u32(s, kMacLengthAt, 0xFFFFFFFF); }},
                      Spoiled{"unknown_coding", [](auto& s) { s[kRawFieldAt] = 4; }},
                      Spoiled{"float32_for_an_integer", [](auto& s) { s[kRawFieldAt] = 3; }},
                      Spoiled{"packed_width_0", [](auto& s) { s[kRawFieldAt + 1] = 0; }},
                      Spoiled{"packed_width_9", [](auto& s) { s[kRawFieldAt + 1] = 9; }},
                      Spoiled{"one_value_said_for_every_channel", [](auto& s) { s[kLostFieldAt] = 0x80; }},
                      Spoiled{"lost_mark_of_2", [](auto& s) { s[kLostFieldAt + 1] = 2; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LumetState, RefusesMoreSamplesThanItsSizeAllows) {
  // Every field one value for all samples: a short state that would claim a large record.
  auto state = state_of(with_samples(1, 1, [](std::size_t, std::size_t) { return SampleValue{}; }));
  // The MAC "AA" has 2 characters, so the only count follows the MAC length, the MAC and the
  // channel count.
  const std::size_t counts_at = kMacLengthAt + 4 + 2 + 4;
  // One sample more than the state's size allows: the first count over the limit.
  put_u32(state, counts_at, static_cast<std::uint32_t>(kMaxStateSamplesPerByte * state.size() + 1));
  expect_refused(state);
}

TEST(LumetState, ALostMarkOf2AmongPackedMarksIsRefused) {
  // Marks that differ within each channel, and between the channels: packed one byte each, counted from 0.
  auto state = state_of(with_samples(2, 4, [](std::size_t c, std::size_t i) {
    SampleValue value = fixtures::sample(c, i);
    value.is_lost = (c + i) % 2 == 1;
    return value;
  }));
  // The lost field starts 18 bytes from the end with coding 2; its last byte is a mark, and 2 is
  // not a valid one.
  ASSERT_EQ(state[state.size() - (1 + 1 + 8 + 8)], 2);  // packed
  state.back() = 2;
  expect_refused(state);
}

TEST(SampleState, RoundTripAndExactLength) {
  const SampleValue value = fixtures::sample(2, 7);
  std::array<std::uint8_t, kSampleStateTotal> state;
  write_sample_state(value, state);
  EXPECT_EQ(read_sample_state(state), value);
  // Every shorter length, a byte too many and a raised version are each refused, so the length
  // must be exact.
  for (std::size_t length = 0; length < state.size(); ++length) {
    EXPECT_THROW(read_sample_state(std::span(state).first(length)), WireFormatError) << length;
  }
  std::vector<std::uint8_t> longer(state.begin(), state.end());
  longer.push_back(0);
  EXPECT_THROW(read_sample_state(longer), WireFormatError);
  state[0] = kSampleStateVersion + 1;
  EXPECT_THROW(read_sample_state(state), WireFormatError);
}

}  // namespace
