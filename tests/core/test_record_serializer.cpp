// Cut records through the wire table, or handed on as themselves with their
// values narrowed to the wire's: what a receiver gets, the same either way.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/decoding/record_cut.hpp"
#include "core/decoding/record_serializer.hpp"
#include "decoder_harness.hpp"

namespace {

using namespace sensor::core;
using namespace sensor::core::decoding;
using namespace sensor::core::records;
using namespace sensor::testing;

// Keeps every record as its receiver gets it: read back from its bytes, or as it came.
class ReadBack final : public WireRecordSink {
 public:
  // On the wire path the bytes are decoded into a fresh record, so the test sees only what the
  // encoded form carries; the original record argument is ignored.
  void record(LumetType slot, std::span<const std::uint8_t> wire, const LumetRecord&) override {
    LumetRecord decoded;
    decode_lumet(wire, decoded);
    records[static_cast<std::size_t>(slot)].push_back(std::move(decoded));
  }
  // On the direct path the record arrives already narrowed and is kept as it came.
  void narrowed_record(LumetType slot, LumetRecord&& narrowed, const LumetRecord*) override {
    records[static_cast<std::size_t>(slot)].push_back(std::move(narrowed));
  }
  void error_text(std::string_view) override {}
  // One list per template slot, indexed by the LumetType value; the EEG records in these tests
  // land in slot 0.
  std::array<std::vector<LumetRecord>, kTemplateCount> records;
};

// Each case runs with the wire table and without it.
class RecordWire : public ::testing::TestWithParam<bool> {
 protected:
  // The test parameter picks the path: true sends records through the wire table, and false hands
  // them on narrowed.
  RecordSerializer serializer_for(ReadBack& back) {
    RecordSerializer serializer(back);
    serializer.set_encoding(GetParam());
    return serializer;
  }
};

// What a sample becomes on the wire (narrowed through the out-of-line
// encoder function: g++ 12 -O2 may fold an inline (double)(float) pair away).
SampleValue narrowed(SampleValue s) {
  // Going through uint32 keeps only the low 32 bits, so 4294967295 becomes -1.
  s.raw_data = static_cast<std::int32_t>(static_cast<std::uint32_t>(s.raw_data));
  s.data = to_wire_float(s.data, "Data");
  s.impedance = to_wire_float(s.impedance, "Impedance");
  s.saturation = to_wire_float(s.saturation, "Saturation");
  return s;
}

// Only the MAC, data type, sample rate, channel count, minimum per record and lost count travel
// with a record. The rest read back as defaults, so the index length comes back as 2 rather than
// the template's 1, and the mask, resolution bits and k come back as zero.
TEST_P(RecordWire, CarriesTheSixTemplateFieldsAndDefaultsForTheRest) {
  DecoderHarness h;
  const LumetRecord c = template_record("AA:BB:CC:DD:EE:FF", {.type = code(DataType::NTF_EEG),
                                                              .rate = 333.3,
                                                              .channels = 2,
                                                              .mask = 3,
                                                              .bits = 31,
                                                              .is_signed = 1,
                                                              .samples_per_package = 7,
                                                              .samples_per_record = 2,
                                                              .k = 0.25,
                                                              .index_length = 1});
  TemplateState& state = h.configure(LumetType::DATA_TYPE_EEG, c);
  state.lost_package_count = 4;
  state.last_package_counter = 9;
  resize_channels(state.channel_samples, 2);
  // The first sample's raw value needs all 32 bits as unsigned, and its data is that value times
  // k; the second sample holds only values a float keeps exactly, so it must come back unchanged.
  state.channel_samples.channel(0) = {{2, 0, 0, 4294967295, 4294967295 * 0.25, 1.5, 0.1, false},
                                      {4, 0, 1, -5, -1.25, 0, 0, true}};
  state.channel_samples.channel(1) = {{2, 1, 0, 7, 1.75, 0, 0, false}};
  ReadBack back;
  RecordSerializer serializer = serializer_for(back);
  DecodeEnv env = h.core.lock()->environment(h.settings, serializer);
  cut_records(env, LumetType::DATA_TYPE_EEG, state);

  ASSERT_EQ(back.records[0].size(), 1u);
  const LumetRecord& r = back.records[0][0];
  EXPECT_EQ(r.device_mac, c.device_mac);
  EXPECT_EQ(r.data_type, code(DataType::NTF_EEG));
  // The rate is stored as a float, so 333.3 reads back as its float rounding.
  EXPECT_EQ(r.sample_rate, static_cast<float>(333.3));
  EXPECT_EQ(r.channel_count, 2);
  EXPECT_EQ(r.min_package_sample_count, 2);
  EXPECT_EQ(r.lost_package_count, 4);
  EXPECT_EQ(r.package_sample_count, 0);
  EXPECT_EQ(r.package_index_length, 2);
  EXPECT_EQ(r.last_package_counter, 0);
  EXPECT_EQ(r.resolution_bits, 0);
  EXPECT_EQ(r.resolution_signed, 0);
  EXPECT_EQ(r.channel_mask, 0u);
  EXPECT_EQ(r.k, 0.0);
  ASSERT_EQ(r.channel_samples.channel_count(), 2u);
  ASSERT_EQ(r.channel_samples.channel(0).size(), 2u);
  ASSERT_EQ(r.channel_samples.channel(1).size(), 1u);
  // An unsigned 32-bit raw value keeps its low 32 bits; its value in `data` is untouched.
  EXPECT_EQ(r.channel_samples.channel(0)[0].raw_data, -1);
  EXPECT_EQ(r.channel_samples.channel(0)[0].data, static_cast<float>(4294967295 * 0.25));
  EXPECT_EQ(r.channel_samples.channel(0)[1], (SampleValue{4, 0, 1, -5, -1.25, 0, 0, true}));
  EXPECT_TRUE(h.log.texts(LogLevel::Error).empty());
}

// With a minimum of 1 each sample forms its own record; 1e300 does not fit a float, so that record
// is dropped with one logged error, while the record holding 2.0 still arrives.
TEST_P(RecordWire, ValueBeyondItsFieldDropsThatRecordOnly) {
  DecoderHarness h;
  LumetRecord c;
  c.data_type = code(DataType::NTF_EEG);
  c.channel_count = 1;
  c.channel_mask = 1;
  c.min_package_sample_count = 1;
  TemplateState& state = h.configure(LumetType::DATA_TYPE_EEG, c);
  resize_channels(state.channel_samples, 1);
  state.channel_samples.channel(0) = {{0, 0, 0, 0, 1e300, 0, 0, false}, {0, 0, 1, 0, 2.0, 0, 0, false}};
  ReadBack back;
  RecordSerializer serializer = serializer_for(back);
  DecodeEnv env = h.core.lock()->environment(h.settings, serializer);
  cut_records(env, LumetType::DATA_TYPE_EEG, state);
  ASSERT_EQ(back.records[0].size(), 1u);
  EXPECT_EQ(back.records[0][0].channel_samples.channel(0)[0].data, 2.0);
  const auto errors = h.log.texts(LogLevel::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Failed to serialize Lumet to FlatBuffers: ", 0), 0u);
}

// Weeks of streaming push time stamps and sample indices past int32: the
// records still go out, with both values wrapped like raw values.
TEST_P(RecordWire, TimeStampsAndIndicesPastInt32WrapAndAreCounted) {
  // Each case gives the 64-bit inputs, the int32 values expected on the wire, and the count
  // wrapped_records should report.
  struct Case {
    std::int64_t time_stamp;
    std::int64_t index;
    std::int32_t wire_time_stamp;
    std::int32_t wire_index;
    std::uint64_t wrapped;
  };
  constexpr std::int64_t kMax = 2147483647;
  // kMax fits and wraps nothing, kMax+1 wraps to -2147483648, and 2^32+5 keeps its low 32 bits,
  // which are 5. The last case wraps both values yet counts 1, so wrapped_records counts records,
  // not fields.
  const Case cases[] = {
      {kMax, kMax, 2147483647, 2147483647, 0},
      {kMax + 1, 0, -2147483647 - 1, 0, 1},
      {0, kMax + 1, 0, -2147483647 - 1, 1},
      {(1LL << 32) + 5, (1LL << 32) + 7, 5, 7, 1},
  };
  for (const Case& c : cases) {
    // A fresh harness and serializer for each case keep the wrapped count from carrying over
    // between cases.
    DecoderHarness h;
    LumetRecord config;
    config.channel_count = 1;
    config.channel_mask = 1;
    config.min_package_sample_count = 1;
    TemplateState& state = h.configure(LumetType::DATA_TYPE_EEG, config);
    resize_channels(state.channel_samples, 1);
    state.channel_samples.channel(0) = {{c.time_stamp, 0, c.index, 0, 1.0, 0, 0, false}};
    ReadBack back;
    RecordSerializer serializer = serializer_for(back);
    DecodeEnv env = h.core.lock()->environment(h.settings, serializer);
    cut_records(env, LumetType::DATA_TYPE_EEG, state);
    ASSERT_EQ(back.records[0].size(), 1u) << c.time_stamp;
    const SampleValue& sample = back.records[0][0].channel_samples.channel(0)[0];
    EXPECT_EQ(sample.time_stamp_ms, c.wire_time_stamp);
    EXPECT_EQ(sample.sample_index, c.wire_index);
    EXPECT_EQ(serializer.wrapped_records(), c.wrapped);
    EXPECT_TRUE(h.log.texts(LogLevel::Error).empty());
  }
}

// Every device of each stream kind is decoded from a generated stream with two small losses, and
// each sample read back must equal the expected sample after the same narrowing, on either path.
TEST_P(RecordWire, GeneratedStreamsReadBackAsExpected) {
  for (StreamKind kind : {StreamKind::Plain, StreamKind::Concatenated, StreamKind::Universal}) {
    for (const DeviceConfig& device : all_devices(kind)) {
      StreamPlan plan;
      plan.faults.small_losses = 2;
      const GeneratedStream stream = generate_stream(device, plan);
      DecoderHarness h;
      device.install(h.core);
      ReadBack back;
      RecordSerializer serializer = serializer_for(back);
      decode_stream_into(h.core, device, stream.notifications, 5, serializer);
      for (std::size_t slot = 0; slot < kTemplateCount; ++slot) {
        ASSERT_EQ(back.records[slot].size(), stream.records[slot].size());
        for (std::size_t r = 0; r < stream.records[slot].size(); ++r) {
          const ExpectedRecord& want = stream.records[slot][r];
          const LumetRecord& got = back.records[slot][r];
          EXPECT_EQ(got.lost_package_count, want.lost_package_count);
          ASSERT_EQ(got.channel_samples.channel_count(), want.channels.size());
          for (std::size_t c = 0; c < want.channels.size(); ++c) {
            ASSERT_EQ(got.channel_samples.channel(c).size(), want.channels[c].size());
            for (std::size_t i = 0; i < want.channels[c].size(); ++i) {
              ASSERT_EQ(got.channel_samples.channel(c)[i], narrowed(want.channels[c][i]));
            }
          }
        }
      }
      EXPECT_TRUE(h.log.texts(LogLevel::Error).empty());
    }
  }
}

// Values anywhere in their range, NaN and -0.0 among them: bit for bit the same either way.
TEST(RecordWireModes, WithoutTheWireTableTheRecordIsWhatTheTableGivesBack) {
  // A fixed seed gives the same values on every run.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> any(-1e6, 1e6);
  const auto bits = [](double value) { return std::bit_cast<std::uint64_t>(value); };
  for (int n = 0; n < 50; ++n) {
    std::vector<SampleValue> samples(1 + n % 7);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // Time stamps and raw values take full 64-bit random values, the index is cut to 44 bits,
      // and saturation alternates between NaN and -0.0.
      samples[i] = {static_cast<std::int64_t>(random()),
                    static_cast<std::int64_t>(i),
                    static_cast<std::int64_t>(random() >> 20),
                    static_cast<std::int64_t>(random()),
                    any(random) / 3.0,
                    any(random) * 1e-9,
                    n % 2 ? std::nan("") : -0.0,
                    (random() & 1) != 0};
    }
    RecordView view;
    view.data_type = code(DataType::NTF_EEG);
    view.device_mac = "AA:BB:CC:DD:EE:FF";
    view.sample_rate = any(random);
    view.channel_count = 2;
    view.min_package_sample_count = static_cast<std::int64_t>(samples.size());
    view.lost_package_count = n;
    view.channels[0] = samples;
    // The second channel holds the first half of the samples, so channels of unequal length are
    // covered.
    view.channels[1] = std::span<const SampleValue>(samples).first(samples.size() / 2);
    // back is indexed by the bool, so back[true] holds the wire path and back[false] the direct
    // one.
    std::array<ReadBack, 2> back;
    for (bool encoding : {true, false}) {
      RecordSerializer serializer(back[encoding]);
      serializer.set_encoding(encoding);
      serializer.record(LumetType::DATA_TYPE_EEG, view);
    }
    LumetRecord& wire = back[true].records[0].at(0);
    LumetRecord& direct = back[false].records[0].at(0);
    EXPECT_EQ(bits(wire.sample_rate), bits(direct.sample_rate));
    ASSERT_EQ(wire.channel_samples.channel_count(), direct.channel_samples.channel_count());
    for (std::size_t c = 0; c < wire.channel_samples.channel_count(); ++c) {
      const auto want = wire.channel_samples.channel(c);
      const auto got = direct.channel_samples.channel(c);
      ASSERT_EQ(want.size(), got.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        // Doubles are compared as bit patterns, because == fails on NaN and cannot tell -0.0 from
        // 0.0.
        EXPECT_TRUE(want[i].time_stamp_ms == got[i].time_stamp_ms && want[i].channel_index == got[i].channel_index &&
                    want[i].sample_index == got[i].sample_index && want[i].raw_data == got[i].raw_data &&
                    bits(want[i].data) == bits(got[i].data) && bits(want[i].impedance) == bits(got[i].impedance) &&
                    bits(want[i].saturation) == bits(got[i].saturation) && want[i].is_lost == got[i].is_lost)
            << c << "/" << i;
      }
    }
    // The samples were already compared bit by bit; clearing them leaves the record comparison to
    // the remaining fields.
    wire.channel_samples.clear();
    direct.channel_samples.clear();
    EXPECT_EQ(wire, direct);
  }
}

// A value that does not fit fails the same way either way, and the receiver gets nothing.
TEST(RecordWireModes, WhatTheEncoderRefusesIsRefusedWithoutItToo) {
  // Each case puts one or more values out of range: data beyond a float, a data type of 300, a
  // rate beyond a float, or all three together.
  struct Case {
    double data;
    std::int64_t data_type;
    double sample_rate;
  };
  const std::int64_t eeg = code(DataType::NTF_EEG);
  // The last case has every value out of range, so both paths must report the same one of them.
  for (const Case c : {Case{1e300, eeg, 1.0}, Case{1.0, 300, 1.0}, Case{1.0, eeg, -1e39}, Case{1e300, 300, 1e39}}) {
    const std::vector<SampleValue> samples = {{0, 0, 0, 0, c.data, 0, 0, false}};
    RecordView view;
    view.data_type = c.data_type;
    view.channel_count = 1;
    view.sample_rate = c.sample_rate;
    view.channels[0] = samples;
    std::array<std::string, 2> errors;
    std::array<ReadBack, 2> back;
    for (bool encoding : {true, false}) {
      RecordSerializer serializer(back[encoding]);
      serializer.set_encoding(encoding);
      // Only a WireRangeError is caught; if record returns normally, the message stays empty and
      // the check below fails.
      try {
        serializer.record(LumetType::DATA_TYPE_EEG, view);
      } catch (const WireRangeError& failure) {
        errors[encoding] = failure.what();
      }
      // Failing input delivers no record on either path.
      EXPECT_TRUE(back[encoding].records[0].empty());
    }
    // Both paths must produce the same message text.
    EXPECT_EQ(errors[false], errors[true]);
    EXPECT_FALSE(errors[true].empty());
  }
}

// Names the instances WireTable and Narrowed instead of by the parameter's index.
INSTANTIATE_TEST_SUITE_P(WireOrNot, RecordWire, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WireTable" : "Narrowed"; });

}  // namespace
