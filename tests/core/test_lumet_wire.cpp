/*
 * Exercises the FlatBuffers wire form of LumetRecord: LumetEncoder turns a record into bytes,
 * decode_lumet rebuilds a record from them, and LumetTable reads single slots and vector entries.
 * The tests check that a round trip keeps every field once narrowed to the wire types, and that
 * fields at their defaults are left out. They check that values outside a wire type raise
 * WireRangeError without spoiling the encoder, and how per-channel counts cut the flat sample
 * vector. Hand-built tables, truncations, random byte changes and a prefixed buffer check that bad
 * input raises WireFormatError or WireIndexError.
 */
#include "core/records/lumet_wire.hpp"
#include "lumet_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace {

using namespace sensor::core;
using namespace sensor::core::records;

using fixtures::full_record;
using fixtures::sample;

std::vector<std::uint8_t> encode(const LumetRecord& record) {
  LumetEncoder encoder;
  // Copied into a vector the caller owns.
  const auto bytes = encoder.encode(record);
  return {bytes.begin(), bytes.end()};
}

// What comes back is the record narrowed to the wire types. The narrowing goes
// through the out-of-line encoder function: g++ 12 -O2 folds an inline
// (double)(float) pair away when it vectorises it.
LumetRecord narrowed(LumetRecord record) {
  // Only the rate and each sample's data, impedance and saturation are narrowed to float32; every
  // integer field must come back unchanged.
  record.sample_rate = to_wire_float(record.sample_rate, "SampleRate");
  for (std::size_t c = 0; c < record.channel_samples.channel_count(); ++c) {
    for (SampleValue& value : record.channel_samples.channel(c)) {
      value.data = to_wire_float(value.data, "Data");
      value.impedance = to_wire_float(value.impedance, "Impedance");
      value.saturation = to_wire_float(value.saturation, "Saturation");
    }
  }
  return record;
}

TEST(LumetWire, RoundTripKeepsEveryFieldNarrowedToWireTypes) {
  const LumetRecord record = full_record();
  LumetRecord decoded;
  decode_lumet(encode(record), decoded);
  EXPECT_EQ(decoded, narrowed(record));
  // The rate comes back as a float32 value widened to double.
  EXPECT_EQ(decoded.sample_rate, 333.29998779296875);
  // The full record's channels hold 4, 0 and 2 samples; the empty middle channel must survive.
  EXPECT_EQ(decoded.channel_samples.channel(0).size(), 4u);
  EXPECT_EQ(decoded.channel_samples.channel(1).size(), 0u);
}

TEST(LumetWire, DefaultRecordStoresOnlyDataTypeAndPackageIndexLength) {
  const auto bytes = encode(LumetRecord{});
  const auto table = LumetTable::root(bytes);
  for (std::uint16_t slot = 0; slot < kLumetSlotCount; ++slot) {
    const auto which = static_cast<LumetSlot>(slot);
    // A default record writes only DataType and PackageIndexLength; every other slot is absent and
    // decodes to its default.
    EXPECT_EQ(table.has(which), which == LumetSlot::DataType || which == LumetSlot::PackageIndexLength) << slot;
  }
  LumetRecord decoded;
  decode_lumet(bytes, decoded);
  EXPECT_EQ(decoded, LumetRecord{});
}

TEST(LumetWire, EmptyChannelsGiveCountsButNoSamplesVector) {
  LumetRecord record;
  // Two channels without samples: the per-channel counts still carry the channel count, while the
  // empty samples vector is left out.
  record.channel_samples.reset(2);
  const auto bytes = encode(record);
  const auto table = LumetTable::root(bytes);
  EXPECT_FALSE(table.samples().has_value());
  ASSERT_TRUE(table.samples_per_channel().has_value());
  EXPECT_EQ(table.samples_per_channel()->length, 2u);
  LumetRecord decoded;
  decode_lumet(bytes, decoded);
  EXPECT_EQ(decoded.channel_samples.channel_count(), 2u);
  EXPECT_EQ(decoded.channel_samples.sample_count(), 0u);
}

TEST(LumetWire, EncoderReuseGivesIdenticalBytes) {
  LumetEncoder encoder;
  const auto first_span = encoder.encode(full_record());
  const std::vector<std::uint8_t> first(first_span.begin(), first_span.end());
  // A different record in between must leave nothing behind that changes the next encoding.
  encoder.encode(LumetRecord{});
  const auto again = encoder.encode(full_record());
  EXPECT_EQ(std::vector<std::uint8_t>(again.begin(), again.end()), first);
}

struct RangeCase {
  const char* name;
  std::function<void(LumetRecord&)> spoil;
};

class LumetWireRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(LumetWireRange, ValueThatDoesNotFitIsRefusedAndEncoderStaysUsable) {
  LumetRecord record = full_record();
  GetParam().spoil(record);
  LumetEncoder encoder;
  // After the throw, the same encoder must still encode the next record in full.
  EXPECT_THROW(encoder.encode(record), WireRangeError);
  LumetRecord decoded;
  const auto bytes = encoder.encode(full_record());
  decode_lumet(bytes, decoded);
  EXPECT_EQ(decoded, narrowed(full_record()));
}

// data_type above 255 or negative, the int32 fields one past either end, a rate whose float32
// rounding overflows either way, and a time stamp, raw value and data value outside their wire
// types.
INSTANTIATE_TEST_SUITE_P(
    Fields, LumetWireRange,
    ::testing::Values(
        RangeCase{"data_type_272", [](LumetRecord& r) { r.data_type = 272; }},
        RangeCase{"data_type_256", [](LumetRecord& r) { r.data_type = 256; }},
        RangeCase{"data_type_negative", [](LumetRecord& r) { r.data_type = -1; }},
        RangeCase{"counter_above_int32", [](LumetRecord& r) { r.last_package_counter = 1LL << 31; }},
        RangeCase{"lost_below_int32", [](LumetRecord& r) { r.lost_package_count = -(1LL << 31) - 1; }},
        RangeCase{"rate_float32_overflow", [](LumetRecord& r) { r.sample_rate = 1e39; }},
        RangeCase{"rate_negative_overflow", [](LumetRecord& r) { r.sample_rate = -3.5e38; }},
        RangeCase{"timestamp", [](LumetRecord& r) { r.channel_samples.channel(0)[1].time_stamp_ms = 1LL << 40; }},
        RangeCase{"raw_data", [](LumetRecord& r) { r.channel_samples.channel(2)[1].raw_data = -(1LL << 32); }},
        RangeCase{"data", [](LumetRecord& r) { r.channel_samples.channel(2)[0].data = 1e300; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Rounding decides, not the double value. A value just over the float maximum passes because it
// rounds down to it, and infinity and NaN pass as they are, while 1e39 and 1e300 above are
// refused.
TEST(LumetWire, Float32LimitsAndSpecialValuesPass) {
  LumetRecord record;
  auto& channel = record.channel_samples.add_channel();
  channel.push_back(SampleValue{.data = std::numeric_limits<float>::max()});
  channel.push_back(SampleValue{.data = std::numeric_limits<double>::infinity()});
  channel.push_back(SampleValue{.data = std::nan("")});
  channel.push_back(SampleValue{.data = 0x1.fffffefffffffp127});  // rounds down to the float maximum
  LumetRecord decoded;
  decode_lumet(encode(record), decoded);
  const auto values = decoded.channel_samples.channel(0);
  EXPECT_EQ(values[0].data, std::numeric_limits<float>::max());
  EXPECT_TRUE(std::isinf(values[1].data));
  EXPECT_TRUE(std::isnan(values[2].data));
  EXPECT_EQ(values[3].data, std::numeric_limits<float>::max());
}

// A buffer laid out by hand: counts and sample totals that disagree.
std::vector<std::uint8_t> table_with(const std::vector<std::int32_t>& counts, std::size_t stored_samples,
                                     bool with_data_type = true) {
  flatbuffers::FlatBufferBuilder builder;
  std::vector<WireSample> wire;
  // Each stored sample is channel 0's sample i, so its sample_index gives its place in the flat
  // vector.
  for (std::size_t i = 0; i < stored_samples; ++i) wire.push_back(to_wire(sample(0, static_cast<std::int64_t>(i))));
  const auto samples = builder.CreateVectorOfStructs(wire.data(), wire.size());
  const auto per_channel = builder.CreateVector(counts.data(), counts.size());
  const auto start = builder.StartTable();
  // 16 differs from the default 0, so the builder stores the element.
  if (with_data_type) builder.AddElement<std::uint8_t>(vtable_entry(LumetSlot::DataType), 16, 0);
  builder.AddOffset(vtable_entry(LumetSlot::Samples), samples);
  builder.AddOffset(vtable_entry(LumetSlot::SamplesPerChannel), per_channel);
  // Counts and stored samples are chosen independently, so they may disagree.
  builder.Finish(flatbuffers::Offset<void>(builder.EndTable(start)));
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

struct ChannelCase {
  std::vector<std::int32_t> counts;
  std::size_t stored;
  std::vector<std::size_t> expected;
};

class LumetChannels : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(LumetChannels, CountsCutTheFlatVector) {
  LumetRecord decoded;
  decode_lumet(table_with(GetParam().counts, GetParam().stored), decoded);
  std::vector<std::size_t> sizes;
  for (std::size_t c = 0; c < decoded.channel_samples.channel_count(); ++c) {
    sizes.push_back(decoded.channel_samples.channel(c).size());
  }
  EXPECT_EQ(sizes, GetParam().expected);
  // Sample indices run 0, 1, 2 and on across the channels in order, so each channel takes the next
  // run of the flat vector.
  std::int64_t next = 0;
  for (std::size_t c = 0; c < decoded.channel_samples.channel_count(); ++c) {
    for (const SampleValue& value : decoded.channel_samples.channel(c)) EXPECT_EQ(value.sample_index, next++);
  }
}

// {3, 3} over 4 samples gives {3, 1}, the last channel getting what is left; surplus samples are
// ignored; a negative count reads as 0; a count of 2147483647 takes all 3 and leaves none for the
// next channel.
INSTANTIATE_TEST_SUITE_P(Cases, LumetChannels,
                         ::testing::Values(ChannelCase{{3, 3}, 4, {3, 1}}, ChannelCase{{2}, 5, {2}},
                                           ChannelCase{{4, 0, 2}, 6, {4, 0, 2}}, ChannelCase{{-3, 2}, 2, {0, 2}},
                                           ChannelCase{{2147483647, 1}, 3, {3, 0}}));

TEST(LumetWire, IndexOutsideAVectorIsAnIndexError) {
  const auto bytes = encode(full_record());
  const auto table = LumetTable::root(bytes);
  const auto samples = table.samples();
  const auto counts = table.samples_per_channel();
  ASSERT_TRUE(samples && counts);
  // The samples vector holds 6 entries (4 + 0 + 2) and the counts vector 3, so 6, -1 and 3 each
  // lie just outside.
  EXPECT_THROW(table.sample(*samples, 6), WireIndexError);
  EXPECT_THROW(table.sample(*samples, -1), WireIndexError);
  EXPECT_THROW(table.samples_per_channel(*counts, 3), WireIndexError);
  EXPECT_EQ(table.samples_per_channel(*counts, 2), 2);
}

TEST(LumetWire, ShortVtableReadsAsAbsent) {
  // Only DataType is stored, so the vtable ends after slot 1.
  flatbuffers::FlatBufferBuilder builder;
  const auto start = builder.StartTable();
  builder.AddElement<std::uint8_t>(vtable_entry(LumetSlot::DataType), 16, 0);
  builder.Finish(flatbuffers::Offset<void>(builder.EndTable(start)));
  const std::span<const std::uint8_t> bytes(builder.GetBufferPointer(), builder.GetSize());
  const auto table = LumetTable::root(bytes);
  // Slots past the short vtable read as absent: package_index_length gives its default 0, and the
  // vectors give none.
  EXPECT_EQ(table.data_type(), 16);
  EXPECT_EQ(table.package_index_length(), 0);
  EXPECT_FALSE(table.samples_per_channel().has_value());
  EXPECT_FALSE(table.device_mac().has_value());
}

TEST(LumetWire, EveryTruncationIsRefused) {
  const auto bytes = encode(full_record());
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    // Every shorter length, the empty span included, must throw WireFormatError.
    LumetRecord decoded;
    EXPECT_THROW(decode_lumet(std::span(bytes).first(length), decoded), WireFormatError) << length;
  }
}

TEST(LumetWire, RandomCorruptionsNeverReadOutside) {
  const auto bytes = encode(full_record());
  // A fixed seed makes the 5000 rounds the same on every run.
  std::mt19937 random(4);
  int refused = 0;
  for (int round = 0; round < 5000; ++round) {
    auto spoiled = bytes;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int f = 0; f < flips; ++f) spoiled[random() % spoiled.size()] = static_cast<std::uint8_t>(random());
    // Exact-size copy, so that AddressSanitizer sees any read past the end.
    std::vector<std::uint8_t> exact(spoiled.begin(), spoiled.end());
    LumetRecord decoded;
    try {
      // A decode may succeed; only WireFormatError is caught, so any other exception fails the
      // test.
      decode_lumet(exact, decoded);
    } catch (const WireFormatError&) {
      ++refused;
    }
  }
  // At least one corruption must be refused, so the checks are really reached.
  EXPECT_GT(refused, 0);
}

TEST(LumetWire, RootOffsetMayFollowAPrefix) {
  const auto bytes = encode(full_record());
  // Sized at once: g++ 12 warns (wrongly) about an insert at the end of an 8-byte vector.
  std::vector<std::uint8_t> prefixed(8 + bytes.size(), 0xEE);
  std::copy(bytes.begin(), bytes.end(), prefixed.begin() + 8);
  // Rooted at the span that starts after the 8 prefix bytes, the table reads as encoded.
  const auto table = LumetTable::root(std::span<const std::uint8_t>(prefixed).subspan(8));
  EXPECT_EQ(table.resolution_bits(), 24);
  // Asked at prefixed.size() - 2, where only two bytes remain, root refuses.
  EXPECT_THROW(LumetTable::root(prefixed, prefixed.size() - 2), WireFormatError);
}

}  // namespace
