// Cut records through the wire table: what a reader of the table gets back.
#include <gtest/gtest.h>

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

// Keeps every serialised record, read back from its bytes.
class ReadBack final : public WireRecordSink {
 public:
  void record(LumetType slot, std::span<const std::uint8_t> wire, const LumetRecord&) override {
    LumetRecord decoded;
    decode_lumet(wire, decoded);
    records[static_cast<std::size_t>(slot)].push_back(std::move(decoded));
  }
  void error_text(std::string_view) override {}
  std::array<std::vector<LumetRecord>, kTemplateCount> records;
};

// What a sample becomes on the wire (narrowed through the out-of-line
// encoder function: g++ 12 -O2 may fold an inline (double)(float) pair away).
SampleValue narrowed(SampleValue s) {
  s.raw_data = static_cast<std::int32_t>(static_cast<std::uint32_t>(s.raw_data));
  s.data = to_wire_float(s.data, "Data");
  s.impedance = to_wire_float(s.impedance, "Impedance");
  s.saturation = to_wire_float(s.saturation, "Saturation");
  return s;
}

TEST(RecordWire, CarriesTheSixTemplateFieldsAndDefaultsForTheRest) {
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
  state.channel_samples.channel(0) = {{2, 0, 0, 4294967295, 4294967295 * 0.25, 1.5, 0.1, false},
                                      {4, 0, 1, -5, -1.25, 0, 0, true}};
  state.channel_samples.channel(1) = {{2, 1, 0, 7, 1.75, 0, 0, false}};
  ReadBack back;
  RecordSerializer serializer(back);
  DecodeEnv env = h.core.lock()->environment(h.settings, serializer);
  cut_records(env, LumetType::DATA_TYPE_EEG, state);

  ASSERT_EQ(back.records[0].size(), 1u);
  const LumetRecord& r = back.records[0][0];
  EXPECT_EQ(r.device_mac, c.device_mac);
  EXPECT_EQ(r.data_type, code(DataType::NTF_EEG));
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

TEST(RecordWire, ValueBeyondItsFieldDropsThatRecordOnly) {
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
  RecordSerializer serializer(back);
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
TEST(RecordWire, TimeStampsAndIndicesPastInt32WrapAndAreCounted) {
  struct Case {
    std::int64_t time_stamp;
    std::int64_t index;
    std::int32_t wire_time_stamp;
    std::int32_t wire_index;
    std::uint64_t wrapped;
  };
  constexpr std::int64_t kMax = 2147483647;
  const Case cases[] = {
      {kMax, kMax, 2147483647, 2147483647, 0},
      {kMax + 1, 0, -2147483647 - 1, 0, 1},
      {0, kMax + 1, 0, -2147483647 - 1, 1},
      {(1LL << 32) + 5, (1LL << 32) + 7, 5, 7, 1},
  };
  for (const Case& c : cases) {
    DecoderHarness h;
    LumetRecord config;
    config.channel_count = 1;
    config.channel_mask = 1;
    config.min_package_sample_count = 1;
    TemplateState& state = h.configure(LumetType::DATA_TYPE_EEG, config);
    resize_channels(state.channel_samples, 1);
    state.channel_samples.channel(0) = {{c.time_stamp, 0, c.index, 0, 1.0, 0, 0, false}};
    ReadBack back;
    RecordSerializer serializer(back);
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

TEST(RecordWire, GeneratedStreamsReadBackAsExpected) {
  for (StreamKind kind : {StreamKind::Plain, StreamKind::Concatenated, StreamKind::Universal}) {
    for (const DeviceConfig& device : all_devices(kind)) {
      StreamPlan plan;
      plan.faults.small_losses = 2;
      const GeneratedStream stream = generate_stream(device, plan);
      DecoderHarness h;
      device.install(h.core);
      ReadBack back;
      RecordSerializer serializer(back);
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

}  // namespace
