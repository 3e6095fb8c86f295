// Cutting gathered samples into records of minPackageSampleCount per channel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/decoding/record_cut.hpp"
#include "decoder_harness.hpp"

namespace {

using namespace sensor::core;
using namespace sensor::core::decoding;
using namespace sensor::core::records;
using namespace sensor::testing;

// One parameterised case: the channel sample counts before the cut, the enabled-channel mask, the
// minimum per record, and the record slices and leftovers expected afterwards.
struct CutCase {
  std::string name;
  std::vector<std::size_t> lengths;  // samples per channel before the cut
  // Bit n enables channel n, so 3 enables channels 0 and 1, and 6 enables channels 1 and 2.
  std::uint64_t mask;
  std::int64_t min;
  std::vector<std::vector<std::size_t>> records;  // per record, samples per channel
  std::vector<std::size_t> left;                  // per channel after the cut
};

class Cuts : public ::testing::TestWithParam<CutCase> {};

// The reference channel's count fixes how many records are cut: 20 samples with a minimum of 8
// give two records and leave 4. Other channels give up to the minimum per record, fewer when short
// ({16,12} ends with a slice of 4), and keep any surplus ({16,20} leaves 4).
TEST_P(Cuts, TakeWholeRecordsAndKeepTheRest) {
  const CutCase& c = GetParam();
  DecoderHarness h;
  LumetRecord config;
  config.device_mac = "AA:BB";
  config.data_type = code(DataType::NTF_EEG);
  config.sample_rate = 250;
  config.channel_count = static_cast<std::int64_t>(c.lengths.size());
  config.channel_mask = c.mask;
  config.min_package_sample_count = c.min;
  config.package_sample_count = 4;
  config.resolution_bits = 24;
  config.k = 3.0;
  TemplateState& state = h.configure(LumetType::DATA_TYPE_EEG, config);
  // A nonzero lost count shows that every record copies it from the template state.
  state.lost_package_count = 5;
  resize_channels(state.channel_samples, c.lengths.size());
  for (std::size_t ch = 0; ch < c.lengths.size(); ++ch) {
    for (std::size_t i = 0; i < c.lengths[ch]; ++i) {
      // sample_index is set to the sample's position in its channel, so a record's first index
      // shows where its slice began.
      state.channel_samples.channel(ch).push_back(
          {0, static_cast<std::int64_t>(ch), static_cast<std::int64_t>(i), 0, 0, 0, 0, false});
    }
  }
  cut_records(h.env(), LumetType::DATA_TYPE_EEG, state);

  ASSERT_EQ(h.records(LumetType::DATA_TYPE_EEG), c.records.size());
  std::size_t first = 0;
  for (std::size_t r = 0; r < c.records.size(); ++r) {
    const ExpectedRecord& record = h.record(LumetType::DATA_TYPE_EEG, r);
    ASSERT_EQ(record.channels.size(), c.records[r].size());
    for (std::size_t ch = 0; ch < c.records[r].size(); ++ch) {
      ASSERT_EQ(record.channels[ch].size(), c.records[r][ch]) << "record " << r << " channel " << ch;
      if (!record.channels[ch].empty()) {
        EXPECT_EQ(record.channels[ch][0].sample_index, static_cast<std::int64_t>(first));
      }
    }
    // Record r must start at sample r times min: with min 8 the second record starts at index 8.
    first += static_cast<std::size_t>(c.min);
    EXPECT_EQ(record.data_type, code(DataType::NTF_EEG));
    EXPECT_EQ(record.device_mac, "AA:BB");
    EXPECT_EQ(record.sample_rate, 250);
    EXPECT_EQ(record.channel_count, static_cast<std::int64_t>(c.lengths.size()));
    EXPECT_EQ(record.min_package_sample_count, c.min);
    EXPECT_EQ(record.lost_package_count, 5);
  }
  ASSERT_EQ(state.channel_samples.channel_count(), c.left.size());
  for (std::size_t ch = 0; ch < c.left.size(); ++ch)
    EXPECT_EQ(state.channel_samples.channel(ch).size(), c.left[ch]) << "channel " << ch;
}

// Each case name becomes the test's suffix. With mask 6, channels 1 and 2 hold 9 samples each, and
// a minimum of 4 gives two records and leaves 1 in each; a minimum of 0 cuts nothing.
INSTANTIATE_TEST_SUITE_P(
    Batching, Cuts,
    ::testing::Values(CutCase{"FewerThanMinimumStays", {7}, 1, 8, {}, {7}},
                      CutCase{"TwoRecordsAndARemainder", {20, 20}, 3, 8, {{8, 8}, {8, 8}}, {4, 4}},
                      CutCase{"ExactlyTwoRecords", {16, 16}, 3, 8, {{8, 8}, {8, 8}}, {0, 0}},
                      CutCase{"ShorterChannelGivesShorterSlices", {16, 12}, 3, 8, {{8, 8}, {8, 4}}, {0, 0}},
                      CutCase{"LongerChannelKeepsItsSurplus", {16, 20}, 3, 8, {{8, 8}, {8, 8}}, {0, 4}},
                      // Channel 0 disabled and empty: the lowest enabled channel decides.
                      CutCase{"ReferenceIsLowestEnabledChannel", {0, 9, 9}, 6, 4, {{0, 4, 4}, {0, 4, 4}}, {0, 1, 1}},
                      CutCase{"NoMinimumNoCut", {9}, 1, 0, {}, {9}},
                      CutCase{"ThreeRecordsInOneCall", {24}, 1, 8, {{8}, {8}, {8}}, {0}},
                      CutCase{"OneSamplePerRecord", {2, 2}, 3, 1, {{1, 1}, {1, 1}}, {0, 0}},
                      // Channel 0 enabled but empty decides, even when others are full.
                      CutCase{"EnabledEmptyChannelZeroDecides", {0, 9}, 3, 4, {}, {0, 9}},
                      // Channel 0 disabled but holding samples (computed values) decides.
                      CutCase{"ChannelZeroWithSamplesDecides", {4, 9}, 2, 4, {{4, 4}}, {0, 5}}),
    [](const auto& info) { return info.param.name; });

// No record is cut while the channel lists are absent, nor while the core is not transferring, and
// in the second case the held sample stays for a later cut.
TEST(Batching, NothingIsCutWhileNotTransferringOrWithoutLists) {
  DecoderHarness h;
  LumetRecord config;
  config.channel_count = 1;
  config.channel_mask = 1;
  config.min_package_sample_count = 1;
  TemplateState& state = h.configure(LumetType::DATA_TYPE_EEG, config);
  cut_records(h.env(), LumetType::DATA_TYPE_EEG, state);
  EXPECT_EQ(h.records(LumetType::DATA_TYPE_EEG), 0u);
  resize_channels(state.channel_samples, 1);
  state.channel_samples.channel(0).push_back({});
  h.core.transferring() = false;
  cut_records(h.env(), LumetType::DATA_TYPE_EEG, state);
  EXPECT_EQ(h.records(LumetType::DATA_TYPE_EEG), 0u);
  EXPECT_EQ(state.channel_samples.channel(0).size(), 1u);
}

// Lists past channel_count are discarded by the cut: channel 0's 3 samples with a minimum of 2
// give one single-channel record and leave 1, while channel 2's list goes away with its sample.
TEST(Batching, ListsBeyondTheChannelCountAreDropped) {
  DecoderHarness h;
  LumetRecord config;
  config.channel_count = 1;
  config.channel_mask = 1;
  config.min_package_sample_count = 2;
  TemplateState& state = h.configure(LumetType::DATA_TYPE_EEG, config);
  resize_channels(state.channel_samples, 3);
  for (int i = 0; i < 3; ++i) state.channel_samples.channel(0).push_back({});
  state.channel_samples.channel(2).push_back({});
  cut_records(h.env(), LumetType::DATA_TYPE_EEG, state);
  ASSERT_EQ(h.records(LumetType::DATA_TYPE_EEG), 1u);
  EXPECT_EQ(h.record(LumetType::DATA_TYPE_EEG, 0).channels.size(), 1u);
  EXPECT_EQ(state.channel_samples.channel_count(), 1u);
  EXPECT_EQ(state.channel_samples.channel(0).size(), 1u);
}

}  // namespace
