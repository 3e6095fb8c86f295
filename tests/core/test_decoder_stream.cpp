// Whole streams through the decoder: a generated stream, cut into
// notifications at random, must yield exactly the generator's records, for
// every device shape and stream kind, clean and with faults.
#include <gtest/gtest.h>

#include <string>

#include "core/decoding/decoder_core.hpp"
#include "stream_generator.hpp"

namespace {

using namespace sensor::testing;
using sensor::core::decoding::DecoderCore;
using sensor::core::decoding::LumetType;
using sensor::core::decoding::SystemWallClock;

// Turns a stream kind into the lowercase word used in failure contexts and in the instantiated
// test names. "?" is returned only for a value outside the three enumerators.
std::string kind_name(StreamKind kind) {
  switch (kind) {
    case StreamKind::Plain: return "plain";
    case StreamKind::Concatenated: return "concatenated";
    case StreamKind::Universal: return "universal";
  }
  return "?";
}

// Prints every field of a sample on one line, so a mismatch shows both the decoded and the
// expected sample in full.
std::string describe(const SampleValue& s) {
  return "{ts " + std::to_string(s.time_stamp_ms) + " ch " + std::to_string(s.channel_index) + " idx " +
         std::to_string(s.sample_index) + " raw " + std::to_string(s.raw_data) + " data " + std::to_string(s.data) +
         " imp " + std::to_string(s.impedance) + " sat " + std::to_string(s.saturation) + " lost " +
         std::to_string(s.is_lost) + "}";
}

// Compares record by record and names the first difference.
void expect_same_records(const GeneratedStream& expected, const DecodeRun& actual, const std::string& context) {
  // Each template slot keeps its own list of records, and the lists are compared slot by slot.
  for (std::size_t slot = 0; slot < sensor::core::decoding::kTemplateCount; ++slot) {
    const auto& want = expected.records[slot];
    const auto& got = actual.output.records[slot];
    // A size mismatch stops here, before the loops below index past the shorter list.
    ASSERT_EQ(got.size(), want.size()) << context << " slot " << slot;
    for (std::size_t r = 0; r < want.size(); ++r) {
      const ExpectedRecord& w = want[r];
      const ExpectedRecord& g = got[r];
      ASSERT_EQ(g.lost_package_count, w.lost_package_count) << context << " slot " << slot << " record " << r;
      ASSERT_EQ(g.channels.size(), w.channels.size()) << context << " slot " << slot << " record " << r;
      for (std::size_t c = 0; c < w.channels.size(); ++c) {
        ASSERT_EQ(g.channels[c].size(), w.channels[c].size())
            << context << " slot " << slot << " record " << r << " ch " << c;
        for (std::size_t i = 0; i < w.channels[c].size(); ++i) {
          // Sample by sample, so the failure names the exact slot, record, channel and sample.
          ASSERT_EQ(g.channels[c][i], w.channels[c][i])
              << context << " slot " << slot << " record " << r << " ch " << c << " sample " << i << "\n got  "
              << describe(g.channels[c][i]) << "\n want " << describe(w.channels[c][i]);
        }
      }
      // The whole-record comparison catches any field that the loops above do not look at.
      ASSERT_EQ(g, w) << context << " slot " << slot << " record " << r;
    }
  }
  EXPECT_EQ(actual.responses, expected.responses) << context;
  // The streamed message runs only when the expectation fails, so front() is called only when
  // errors is non-empty.
  EXPECT_TRUE(actual.output.errors.empty()) << context << ": " << actual.output.errors.front();
}

// Sums the records over all slots; used to reject a plan that produced nothing to decode.
std::size_t record_count(const GeneratedStream& stream) {
  std::size_t total = 0;
  for (const auto& records : stream.records) total += records.size();
  return total;
}

struct StreamCase {
  StreamKind kind;
  bool faults;
};

class DecodedStream : public ::testing::TestWithParam<StreamCase> {};

// True as soon as any record in any slot reports a lost package.
bool has_losses(const GeneratedStream& stream) {
  for (const auto& records : stream.records) {
    for (const auto& record : records) {
      if (record.lost_package_count > 0) return true;
    }
  }
  return false;
}

TEST_P(DecodedStream, YieldsTheGeneratorsRecords) {
  const StreamCase param = GetParam();
  for (const DeviceConfig& device : all_devices(param.kind)) {
    // Four seeds for every device shape of the kind, each giving a different stream and a
    // different cutting.
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      StreamPlan plan;
      plan.seed = seed;
      plan.packages_per_type = 160;
      if (param.faults) {
        plan.faults = {.small_losses = 2,
                       .large_losses = 1,
                       .reorders = 3,
                       .duplicates = 2,
                       .index_resets = 1,
                       .wrong_lengths = 1,
                       .bad_checks = 1,
                       .junk = 40,
                       .responses = 12,
                       .start_near_wrap = true};
      } else {
        // Clean runs still carry five responses, so responses mixed into the stream are checked
        // without any fault.
        plan.faults.responses = 5;
      }
      const GeneratedStream stream = generate_stream(device, plan);
      ASSERT_GT(record_count(stream), 0u);
      // A faulted stream must contain at least one loss and a clean one none, so a plan that
      // failed to inject or that leaked losses is noticed.
      ASSERT_EQ(has_losses(stream), param.faults);
      SystemWallClock clock;
      DecoderCore decoder(nullptr, &clock);
      device.install(decoder);
      // The device is installed and transferring is set before any notification is fed, so the
      // decoder starts with the device's configuration.
      decoder.transferring() = true;
      // The seed for cutting into notifications is derived from the stream seed, for example 2 ×
      // 7919 = 15838, so each seed cuts differently.
      const DecodeRun run = decode_stream(decoder, device, stream.notifications, seed * 7919);
      expect_same_records(stream, run,
                          kind_name(param.kind) + " feature map " + std::to_string(device.settings.feature_map) +
                              " seed " + std::to_string(seed));
      // The ASSERTs in expect_same_records end only that helper. This return stops the loops after
      // the first fatal mismatch.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// Six cases: each stream kind, clean and with faults, named for example "plain_clean" or
// "universal_with_faults".
INSTANTIATE_TEST_SUITE_P(
    Kinds, DecodedStream,
    ::testing::Values(StreamCase{StreamKind::Plain, false}, StreamCase{StreamKind::Concatenated, false},
                      StreamCase{StreamKind::Universal, false}, StreamCase{StreamKind::Plain, true},
                      StreamCase{StreamKind::Concatenated, true}, StreamCase{StreamKind::Universal, true}),
    [](const auto& info) { return kind_name(info.param.kind) + (info.param.faults ? "_with_faults" : "_clean"); });

}  // namespace
