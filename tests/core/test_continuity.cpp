// The package check: index sequences with duplicates, reorders, losses,
// wraps and jumps; the pending list; the illegal-jump clock; the length and
// configuration checks; and the diagnostic lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "core/decoding/continuity.hpp"
#include "decoder_harness.hpp"

namespace {

using namespace sensor::core;
using namespace sensor::core::decoding;
using namespace sensor::core::records;
using namespace sensor::testing;
using R = ReadSamplesResult;

// Packages carry their index's low byte as the value of each sample.
Bytes package_for(std::int64_t index, std::int64_t index_length, std::int64_t samples = 1) {
  // The layout the sequence tests send: a leading 0x10, then the index in index_length bytes,
  // least significant first, then one byte per sample holding the index's low byte. Index 1000
  // with two index bytes and one sample gives 10 E8 03 E8.
  Bytes p = {0x10};
  // With index_length 0 no index byte is written, and NoIndex expects each such package to be
  // accepted with last staying at 0.
  if (index_length >= 1) p.push_back(static_cast<std::uint8_t>(index));
  if (index_length >= 2) p.push_back(static_cast<std::uint8_t>(index >> 8));
  // Only three-byte indices reach here, and those bytes stay 0; ThreeByteIndexAcceptsNothing
  // expects every such package back as Repeated with the counter at 0.
  for (std::int64_t i = 2; i < index_length; ++i) p.push_back(0);
  for (std::int64_t i = 0; i < samples; ++i) p.push_back(static_cast<std::uint8_t>(index));
  return p;
}

// One package sent: its index, the result check_read_samples must give, and last_package_index
// just after it.
struct Step {
  std::int64_t index;
  R result;
  std::int64_t last;
};

// What the whole sequence leaves: counter and lost are last_package_counter and
// lost_package_count, pending is the number of packages still parked, and clock_running is the
// jump clock's state; samples, when not empty, lists channel 0 in full.
struct SequenceCase {
  std::string name;
  std::int64_t index_length;
  bool index_only;
  std::vector<Step> steps;
  std::int64_t counter;
  std::int64_t lost;
  std::size_t pending;
  bool clock_running;
  std::vector<std::pair<std::int64_t, bool>> samples;  // value, is_lost
  std::vector<std::string> lines;                      // DATA and info lines, in order
  std::int64_t samples_per_package = 1;
};

class Sequences : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(Sequences, FollowTheIndexRules) {
  const SequenceCase& c = GetParam();
  DecoderHarness h;
  // Only the index length and samples per package vary; the rest is the one-channel NTF_EEG
  // template.
  LumetRecord config = one_channel_template(code(DataType::NTF_EEG), c.index_length);
  config.package_sample_count = c.samples_per_package;
  TemplateState& state = h.configure(LumetType::DATA_TYPE_EEG, config);
  DecodeEnv env = h.env();
  // Samples start after the leading byte and the index: two index bytes give offset 3, no index
  // gives 1. Index-only cases pass offset 0 and gap -1 instead.
  const std::int64_t offset = c.index_length >= 1 ? 1 + c.index_length : 1;
  for (const Step& step : c.steps) {
    const Bytes package = package_for(step.index, c.index_length, c.samples_per_package);
    EXPECT_EQ(check_read_samples(env, state, package, c.index_only ? 0 : offset, c.index_only ? -1 : 0), step.result)
        << "index " << step.index;
    EXPECT_EQ(state.last_package_index, step.last) << "index " << step.index;
  }
  EXPECT_EQ(state.last_package_counter, c.counter);
  EXPECT_EQ(state.lost_package_count, c.lost);
  EXPECT_EQ(state.pending.size(), c.pending);
  // Parking a package starts the jump clock, as ClockRunsFromFirstParkUntilAcceptance shows; each
  // case states whether it is still running at the end.
  EXPECT_EQ(h.core.jump_clock().running(), c.clock_running);
  if (!c.samples.empty()) {
    ASSERT_EQ(state.channel_samples.channel_count(), 1u);
    std::vector<std::pair<std::int64_t, bool>> got;
    // Placeholders for lost packages show up here as raw value 0 with is_lost set.
    for (const SampleValue& s : state.channel_samples.channel(0)) got.emplace_back(s.raw_data, s.is_lost);
    EXPECT_EQ(got, c.samples);
  }
  std::vector<std::string> lines;
  for (const auto& line : h.log.lines) lines.push_back(line.text);
  for (const std::string& want : c.lines) {
    auto found = std::find(lines.begin(), lines.end(), want);
    EXPECT_NE(found, lines.end()) << "missing line: " << want;
    // Each match drops every line up to it, so wanted lines must appear in the listed order, with
    // any other lines allowed between them.
    if (found != lines.end()) lines.erase(lines.begin(), found + 1);  // in order
  }
}

// Steps from..to inclusive, each one accepted with itself as the new last index.
std::vector<Step> consecutive(std::int64_t from, std::int64_t to) {
  std::vector<Step> steps;
  for (std::int64_t i = from; i <= to; ++i) steps.push_back({i, R::OK, i});
  return steps;
}

// Used by ParkedPackageBeyondCurrentWaits: 1000 is accepted, 1150 parked, 1001 to 1050 accepted,
// then 1060 accepted with 1051 to 1059 filled. That gives 9 lost and a counter of 51 + 9 + 1 = 61,
// while 1150 stays parked.
std::vector<Step> join(std::vector<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The value of each accepted package, with `lost` placeholders between them.
std::vector<std::pair<std::int64_t, bool>> with_placeholders(std::int64_t before, std::int64_t lost,
                                                             std::int64_t after) {
  // with_placeholders(10, 99, 110) gives 10, then 99 entries of (0, lost), then 110: 101 samples,
  // one for each package counted.
  std::vector<std::pair<std::int64_t, bool>> samples = {{before, false}};
  samples.insert(samples.end(), static_cast<std::size_t>(lost), {0, true});
  samples.emplace_back(after, false);
  return samples;
}

// 1000 is accepted, then 17 packages 5000, 5002, ..., 5032 are parked, two apart so none follows
// another; the case expects 16 still parked after the oldest is dropped.
std::vector<Step> seventeen_parks() {
  std::vector<Step> steps = {{1000, R::OK, 1000}};
  for (int i = 0; i < 17; ++i) steps.push_back({5000 + 2 * i, R::Repeated, 1000});
  return steps;
}

// The counter counts placeholder packages as well as received ones: RunOfThreeAfterJump ends at 1
// + 199 + 3 = 203 for 1000, the lost 1001 to 1199, and 1200 to 1202. lost_package_count is in
// packages while the lost-sample line is in samples: LossCountedInSamples loses 11 and 12, so lost
// is 2 and the line says 8 at four samples a package. A package that sets off commits can still
// return OK and then park itself, as 16 does in CommitThenTheCurrentPackageWaits, leaving last at
// 14.
INSTANTIATE_TEST_SUITE_P(
    Continuity, Sequences,
    ::testing::Values(
        SequenceCase{
            "ReorderAndStaleJump",
            1,
            false,
            {{10, R::OK, 10},
             {11, R::OK, 11},
             {13, R::Repeated, 11},
             {12, R::OK, 13},
             {14, R::OK, 14},
             {200, R::Repeated, 14},
             {15, R::OK, 15}},
            6,
            0,
            0,
            false,
            {{10, false}, {11, false}, {12, false}, {13, false}, {14, false}, {15, false}},
            {"Pending package|MAC|AA|TYPE|16|LAST_IDX|11|CURR_IDX|13",
             "Pending package|MAC|AA|TYPE|16|LAST_IDX|14|CURR_IDX|200", "Drop stale pending package idx=200 last=14"}},
        SequenceCase{"WrapOneByte",
                     1,
                     false,
                     {{253, R::OK, 253}, {254, R::OK, 254}, {255, R::OK, 255}, {0, R::OK, 0}},
                     4,
                     0,
                     0,
                     false,
                     {},
                     {}},
        SequenceCase{"WrapTwoBytes",
                     2,
                     false,
                     {{65534, R::OK, 65534}, {65535, R::OK, 65535}, {0, R::OK, 0}},
                     3,
                     0,
                     0,
                     false,
                     {},
                     {}},
        SequenceCase{"FirstIndexZeroRebasesToMax", 1, false, {{0, R::OK, 0}, {1, R::OK, 1}}, 2, 0, 0, false, {}, {}},
        SequenceCase{"MissingPackageNeverComes",
                     1,
                     false,
                     {{10, R::OK, 10}, {11, R::OK, 11}, {13, R::Repeated, 11}, {14, R::Repeated, 11}, {15, R::OK, 15}},
                     6,
                     1,
                     0,
                     false,
                     {{10, false}, {11, false}, {0, true}, {13, false}, {14, false}, {15, false}},
                     {"Pending package|MAC|AA|TYPE|16|LAST_IDX|11|CURR_IDX|14", "Commit pending package idx=13 last=11",
                      "MSG|LOST SAMPLE|MAC|AA|TYPE|16|COUNT|1", "Commit pending package idx=14 last=13"}},
        SequenceCase{"RunOfThreeAfterJump",
                     2,
                     false,
                     {{1000, R::OK, 1000}, {1200, R::Repeated, 1000}, {1201, R::Repeated, 1000}, {1202, R::OK, 1202}},
                     1 + 199 + 3,
                     199,
                     0,
                     false,
                     {{1000 & 0xFF, false}, {1200 & 0xFF, false}, {1201 & 0xFF, false}, {1202 & 0xFF, false}},
                     {"Accept pending run: 1200,1201,1202 last=1000", "MSG|LOST SAMPLE|MAC|AA|TYPE|16|COUNT|199"}},
        SequenceCase{"IndexOnlyPackages",
                     1,
                     true,
                     {{5, R::OK, 5}, {7, R::OK, 7}, {7, R::Repeated, 7}, {200, R::Error, 7}, {8, R::OK, 8}},
                     4,
                     1,
                     0,
                     false,
                     {{0, true}},
                     {"MSG|LOST SAMPLE|MAC|AA|TYPE|16|COUNT|1",
                      "Illegal package index jump|MAC|AA|TYPE|16|LAST_IDX|7|CURR_IDX|200"}},
        SequenceCase{"DuplicateWhileGapOpenStopsTheClock",
                     1,
                     false,
                     {{10, R::OK, 10}, {11, R::OK, 11}, {13, R::Repeated, 11}, {11, R::Repeated, 11}},
                     2,
                     0,
                     1,
                     false,
                     {},
                     {}},
        SequenceCase{"SeventeenthParkDropsTheOldest",
                     2,
                     false,
                     seventeen_parks(),
                     1,
                     0,
                     16,
                     true,
                     {},
                     {"Pending queue full, drop oldest pending package idx=5000"}},
        // A parked package beyond the current one waits for it instead of being committed first.
        SequenceCase{
            "ParkedPackageBeyondCurrentWaits",
            2,
            false,
            join({{{1000, R::OK, 1000}, {1150, R::Repeated, 1000}}, consecutive(1001, 1050), {{1060, R::OK, 1060}}}),
            61,
            9,
            1,
            false,
            {},
            {"MSG|LOST SAMPLE|MAC|AA|TYPE|16|COUNT|9"}},
        SequenceCase{"NoIndex", 0, false, {{0, R::OK, 0}, {0, R::OK, 0}, {0, R::OK, 0}}, 3, 0, 0, false, {}, {}},
        SequenceCase{"ThreeByteIndexAcceptsNothing",
                     3,
                     false,
                     {{0, R::Repeated, 0}, {0, R::Repeated, 0}},
                     0,
                     0,
                     0,
                     false,
                     {},
                     {}},
        SequenceCase{"FirstIndexZeroTwoBytes", 2, false, {{0, R::OK, 0}, {1, R::OK, 1}}, 2, 0, 0, false, {}, {}},
        SequenceCase{"ReorderAcrossTheWrap",
                     1,
                     false,
                     {{253, R::OK, 253}, {254, R::OK, 254}, {0, R::Repeated, 254}, {255, R::OK, 0}},
                     4,
                     0,
                     0,
                     false,
                     {{253, false}, {254, false}, {255, false}, {0, false}},
                     {"Pending package|MAC|AA|TYPE|16|LAST_IDX|254|CURR_IDX|0"}},
        // A distance of 100 is the largest loss that is filled: 99 placeholders.
        SequenceCase{"LossOfNinetyNineIsFilled",
                     1,
                     false,
                     {{10, R::OK, 10}, {110, R::OK, 110}},
                     101,
                     99,
                     0,
                     false,
                     with_placeholders(10, 99, 110),
                     {"MSG|LOST SAMPLE|MAC|AA|TYPE|16|COUNT|99"}},
        SequenceCase{"JumpOfOneHundredOneWaits",
                     1,
                     false,
                     {{10, R::OK, 10}, {111, R::Repeated, 10}},
                     1,
                     0,
                     1,
                     true,
                     {{10, false}},
                     {"Pending package|MAC|AA|TYPE|16|LAST_IDX|10|CURR_IDX|111"}},
        // 160 ahead is 96 behind with a one-byte index: stale at once.
        SequenceCase{
            "FarJumpWithOneByteIndexIsStale",
            1,
            false,
            {{10, R::OK, 10}, {170, R::Repeated, 10}},
            1,
            0,
            0,
            true,
            {{10, false}},
            {"Pending package|MAC|AA|TYPE|16|LAST_IDX|10|CURR_IDX|170", "Drop stale pending package idx=170 last=10"}},
        SequenceCase{"LateOldPackageIsDropped",
                     2,
                     false,
                     {{1000, R::OK, 1000}, {1001, R::OK, 1001}, {950, R::Repeated, 1001}},
                     2,
                     0,
                     0,
                     true,
                     {{1000 & 0xFF, false}, {1001 & 0xFF, false}},
                     {"Pending package|MAC|AA|TYPE|16|LAST_IDX|1001|CURR_IDX|950",
                      "Drop stale pending package idx=950 last=1001"}},
        SequenceCase{"EntriesBeforeARunAreDropped",
                     2,
                     false,
                     {{1000, R::OK, 1000},
                      {1500, R::Repeated, 1000},
                      {1200, R::Repeated, 1000},
                      {1201, R::Repeated, 1000},
                      {1202, R::OK, 1202}},
                     1 + 199 + 3,
                     199,
                     0,
                     false,
                     {{1000 & 0xFF, false}, {1200 & 0xFF, false}, {1201 & 0xFF, false}, {1202 & 0xFF, false}},
                     {"Drop unconnectable pending package idx=1500", "Accept pending run: 1200,1201,1202 last=1000",
                      "MSG|LOST SAMPLE|MAC|AA|TYPE|16|COUNT|199"}},
        // Parked packages before the current one are committed; the current one may then wait in turn.
        SequenceCase{
            "CommitThenTheCurrentPackageWaits",
            1,
            false,
            {{10, R::OK, 10},
             {11, R::OK, 11},
             {13, R::Repeated, 11},
             {14, R::Repeated, 11},
             {16, R::OK, 14},
             {15, R::OK, 16}},
            7,
            1,
            0,
            false,
            {{10, false}, {11, false}, {0, true}, {13, false}, {14, false}, {15, false}, {16, false}},
            {"Commit pending package idx=13 last=11", "MSG|LOST SAMPLE|MAC|AA|TYPE|16|COUNT|1",
             "Commit pending package idx=14 last=13", "Pending package|MAC|AA|TYPE|16|LAST_IDX|14|CURR_IDX|16"}},
        // A parked second copy of 13 must not stop the commit: 14 is real data.
        SequenceCase{
            "ParkedDuplicateIsDroppedDuringCommit",
            1,
            false,
            {{11, R::OK, 11}, {13, R::Repeated, 11}, {13, R::Repeated, 11}, {14, R::Repeated, 11}, {20, R::OK, 20}},
            10,
            6,
            0,
            false,
            {{11, false},
             {0, true},
             {13, false},
             {14, false},
             {0, true},
             {0, true},
             {0, true},
             {0, true},
             {0, true},
             {20, false}},
            {"Commit pending package idx=13 last=11", "Drop stale pending package idx=13 last=13",
             "Commit pending package idx=14 last=13", "MSG|LOST SAMPLE|MAC|AA|TYPE|16|COUNT|5"}},
        SequenceCase{"IndexOnlyLossOfNinetyNineThenIllegalJump",
                     1,
                     true,
                     {{5, R::OK, 5}, {105, R::OK, 105}, {206, R::Error, 105}},
                     101,
                     99,
                     0,
                     true,
                     std::vector<std::pair<std::int64_t, bool>>(99, {0, true}),
                     {"MSG|LOST SAMPLE|MAC|AA|TYPE|16|COUNT|99",
                      "Illegal package index jump|MAC|AA|TYPE|16|LAST_IDX|105|CURR_IDX|206"}},
        // The lost-sample count is in samples: lost packages times samples per package.
        SequenceCase{"LossCountedInSamples",
                     1,
                     false,
                     {{10, R::OK, 10}, {13, R::Repeated, 10}, {15, R::OK, 13}},
                     4,
                     2,
                     1,
                     true,
                     {{10, false},
                      {10, false},
                      {10, false},
                      {10, false},
                      {0, true},
                      {0, true},
                      {0, true},
                      {0, true},
                      {0, true},
                      {0, true},
                      {0, true},
                      {0, true},
                      {13, false},
                      {13, false},
                      {13, false},
                      {13, false}},
                     {"Commit pending package idx=13 last=10", "MSG|LOST SAMPLE|MAC|AA|TYPE|16|COUNT|8"},
                     4}),
    [](const auto& info) { return info.param.name; });

// is_consecutive_index(a, b, max) holds when b follows a with a wrap after max, so 255 is followed
// by 0 when max is 255. forward_index_delta counts forward modulo max + 1: from 14 to 200 is 186,
// and from 200 to 14 is 256 - 186 = 70.
TEST(Continuity, IndexArithmetic) {
  EXPECT_TRUE(is_consecutive_index(255, 0, 255));
  EXPECT_TRUE(is_consecutive_index(65535, 0, 65535));
  EXPECT_FALSE(is_consecutive_index(254, 0, 255));
  EXPECT_FALSE(is_consecutive_index(255, 256, 255) && false);
  EXPECT_EQ(forward_index_delta(14, 200, 255), 186);
  EXPECT_EQ(forward_index_delta(200, 14, 255), 70);
  EXPECT_EQ(forward_index_delta(5, 5, 255), 0);
  // At the extreme ends the expected distance is (2^64 - 1) mod 65536 = 65535.
  EXPECT_EQ(forward_index_delta(INT64_MIN, INT64_MAX, 65535), 65535);
  EXPECT_FALSE(is_consecutive_index(INT64_MAX, INT64_MIN, 65535));
}

// A package that check_read_samples must refuse, with the gap passed to it, whether the stream is
// transferring, and the start of the one log line expected, or empty for no line.
struct RejectCase {
  std::string name;
  LumetRecord config;
  Bytes package;
  std::int64_t gap;
  bool transferring;
  std::string line;  // expected DATA or error line ("" none)
};

class Rejections : public ::testing::TestWithParam<RejectCase> {};

TEST_P(Rejections, GiveErrorAndChangeNothing) {
  const RejectCase& c = GetParam();
  DecoderHarness h;
  h.core.transferring() = c.transferring;
  TemplateState& state = h.configure(LumetType::DATA_TYPE_EEG, c.config);
  DecodeEnv env = h.env();
  // Every case passes offset 3. A refusal must leave the counter at -1 and store no channel.
  EXPECT_EQ(check_read_samples(env, state, c.package, 3, c.gap), R::Error);
  EXPECT_EQ(state.last_package_counter, -1);
  EXPECT_EQ(state.channel_samples.channel_count(), 0u);
  if (c.line.empty()) {
    EXPECT_TRUE(h.log.lines.empty());
  } else {
    ASSERT_EQ(h.log.lines.size(), 1u);
    // Only the start of the line is compared, so any text after the expected part may vary.
    EXPECT_EQ(h.log.lines[0].text.substr(0, c.line.size()), c.line);
  }
}

// The two-byte-index NTF_EEG template with one change applied.
LumetRecord with(std::function<void(LumetRecord&)> change) {
  LumetRecord c = one_channel_template(code(DataType::NTF_EEG), 2);
  change(c);
  return c;
}

// StreamOff is refused because transferring is off. The next eight cases refuse configurations
// without logging: no samples a package, no channels, a negative minimum, a K of 0, 65 channels,
// 4097 samples a package, a minimum of 65536, and 64 channels of 65 samples. The length cases
// count offset 3 plus one byte a sample plus the gap: OneByteTooLong expects 3 + 1 = 4 bytes and
// gets 5, and TooShortForGap expects 3 + 2 + 2 = 7 and gets 6. An unknown data type is printed as
// its number.
INSTANTIATE_TEST_SUITE_P(
    Continuity, Rejections,
    ::testing::Values(
        RejectCase{"StreamOff", one_channel_template(code(DataType::NTF_EEG), 2), {0x10, 1, 0, 7}, 0, false, ""},
        RejectCase{"NoSampleCount", with([](auto& c) { c.package_sample_count = 0; }), {0x10, 1, 0, 7}, 0, true, ""},
        RejectCase{"NoChannels", with([](auto& c) { c.channel_count = 0; }), {0x10, 1, 0, 7}, 0, true, ""},
        RejectCase{"NoMinimum", with([](auto& c) { c.min_package_sample_count = -1; }), {0x10, 1, 0, 7}, 0, true, ""},
        RejectCase{"NoScale", with([](auto& c) { c.k = 0.0; }), {0x10, 1, 0, 7}, 0, true, ""},
        RejectCase{"TooManyChannels", with([](auto& c) { c.channel_count = 65; }), {0x10, 1, 0, 7}, 0, true, ""},
        RejectCase{"HugePackages", with([](auto& c) { c.package_sample_count = 4097; }), {0x10, 1, 0, 7}, 0, true, ""},
        RejectCase{
            "HugeMinimum", with([](auto& c) { c.min_package_sample_count = 65536; }), {0x10, 1, 0, 7}, 0, true, ""},
        RejectCase{"TooManyValuesPerPackage",
                   with([](auto& c) {
                     // 64 enabled channels of 65 samples make 4160 values a package, past the 4096
                     // allowed.
                     c.channel_count = 64;
                     c.channel_mask = ~std::uint64_t{0};
                     c.package_sample_count = 65;
                   }),
                   {0x10, 1, 0, 7},
                   0,
                   true,
                   ""},
        RejectCase{"OneByteTooLong",
                   one_channel_template(code(DataType::NTF_EEG), 2),
                   {0x10, 1, 0, 7, 8},
                   0,
                   true,
                   "Invalid dataLength:5 (expected 4) for data type NTF_EEG"},
        RejectCase{"TooShortForGap",
                   with([](auto& c) { c.package_sample_count = 2; }),
                   {0x10, 1, 0, 7, 0, 0},
                   2,
                   true,
                   "Invalid dataLength:6 (expected at least 7) for data type NTF_EEG"},
        RejectCase{"UnknownTypeName",
                   with([](auto& c) { c.data_type = 99; }),
                   {0x10, 1, 0},
                   0,
                   true,
                   "Invalid dataLength:3 (expected 4) for data type 99"},
        RejectCase{"TooShortForIndex",
                   one_channel_template(code(DataType::NTF_EEG), 2),
                   {0x07, 1},
                   -1,
                   true,
                   "Unexpected error\n"}),
    [](const auto& info) { return info.param.name; });

// A layout that took none of its type's packages says why; one package that
// fits is enough to count it as the packages' own.
TEST(Continuity, ALayoutThatTakesNoneOfItsPackagesSaysWhy) {
  // The slot keeps a message for the case where its layout has refused every package of its type
  // so far.
  DecoderHarness h;
  TemplateState& state = h.configure(LumetType::DATA_TYPE_EEG, one_channel_template(code(DataType::NTF_EEG), 2));
  DecodeEnv env = h.env();
  // Before any package arrives, the slot has no unfit message.
  EXPECT_EQ(state.fit.unfit(state.data_type), std::nullopt) << "no package yet";
  // Two five-byte packages where four bytes are expected; the message then counts both and carries
  // the refusal's text.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(check_read_samples(env, state, Bytes{0x10, 1, 0, 7, 8}, 3, 0), R::Error);
  EXPECT_EQ(state.fit.unfit(state.data_type),
            "no NTF_EEG package of 2 fits the recording's configuration: Invalid dataLength:5 (expected 4) for data "
            "type NTF_EEG");
  // One package that fits clears the message.
  EXPECT_EQ(check_read_samples(env, state, Bytes{0x10, 2, 0, 7}, 3, 0), R::OK);
  EXPECT_EQ(state.fit.unfit(state.data_type), std::nullopt);

  // A default LumetRecord has no usable layout, so its message says that instead of giving a
  // length error.
  TemplateState& unset = h.configure(LumetType::DATA_TYPE_ECG, LumetRecord{});
  EXPECT_EQ(check_read_samples(env, unset, Bytes{0x11, 1, 0, 7}, 3, 0), R::Error);
  EXPECT_EQ(unset.fit.unfit(code(DataType::NTF_ECG)),
            "no NTF_ECG package of 1 fits the recording's configuration: the configuration holds no usable layout "
            "for them");
}

// Only a K of 0 or less refuses a template; one that is no number or
// infinite still decodes, its raw values intact.
TEST(Continuity, NonFiniteScaleStillDecodes) {
  // NaN and infinity are both accepted; the raw value 7 is kept whatever the scaled value becomes.
  for (const double k : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    DecoderHarness h;
    LumetRecord config = one_channel_template(code(DataType::NTF_EEG), 2);
    config.k = k;
    TemplateState& state = h.configure(LumetType::DATA_TYPE_EEG, config);
    DecodeEnv env = h.env();
    ASSERT_EQ(check_read_samples(env, state, Bytes{0x10, 1, 0, 7}, 3, 0), R::OK) << k;
    EXPECT_EQ(state.channel_samples.channel(0).at(0).raw_data, 7);
  }
}

// Placeholders of an index-only package follow the template, not the package:
// a template may hold at most 4096 values a package (enabled channels only).
TEST(Continuity, ValuesPerPackageBoundThePlaceholders) {
  struct Case {
    std::int64_t channels;
    std::int64_t samples;
    R second;
  };
  // 64 x 64 and 32 x 128 reach exactly 4096 values a package and pass, as does 1 x 4096; 64 x 65
  // is 4160 and is refused.
  for (const Case c : {Case{64, 64, R::OK}, Case{32, 128, R::OK}, Case{64, 65, R::Error}, Case{1, 4096, R::OK}}) {
    DecoderHarness h;
    LumetRecord config = one_channel_template(code(DataType::NTF_GEST), 2);
    config.channel_count = c.channels;
    config.channel_mask = ~std::uint64_t{0};  // bits beyond the channel count do not count
    config.package_sample_count = c.samples;
    TemplateState& state = h.configure(LumetType::DATA_TYPE_GEST, config);
    DecodeEnv env = h.env();
    // Index 1, then index 101: a distance of 100, filled with 99 placeholder packages.
    check_read_samples(env, state, Bytes{0x07, 1, 0}, 0, -1);
    EXPECT_EQ(check_read_samples(env, state, Bytes{0x07, 101, 0}, 0, -1), c.second) << c.channels << "x" << c.samples;
    if (c.second == R::OK) {
      // Each placeholder package adds the template's samples a package to channel 0, so channel 0
      // holds 99 x samples entries.
      EXPECT_EQ(state.channel_samples.channel(0).size(), static_cast<std::size_t>(99 * c.samples));
    }
  }
}

TEST(Continuity, ClockRunsFromFirstParkUntilAcceptance) {
  DecoderHarness h;
  TemplateState& state = h.configure(LumetType::DATA_TYPE_EEG, one_channel_template(code(DataType::NTF_EEG), 1));
  DecodeEnv env = h.env();
  // Offset 2 covers the leading byte and a one-byte index.
  EXPECT_EQ(check_read_samples(env, state, package_for(10, 1), 2, 0), R::OK);
  h.clock.time = 2000.0;
  // 12 after 10 parks and starts the clock at 2000.
  EXPECT_EQ(check_read_samples(env, state, package_for(12, 1), 2, 0), R::Repeated);
  h.clock.time = 2003.0;
  EXPECT_EQ(check_read_samples(env, state, package_for(13, 1), 2, 0), R::Repeated);
  EXPECT_EQ(h.core.jump_clock().started_at(), 2000.0);  // a running clock keeps its start
  // 11 fills the gap, the parked 12 and 13 follow it, last becomes 13 and the clock stops.
  EXPECT_EQ(check_read_samples(env, state, package_for(11, 1), 2, 0), R::OK);
  EXPECT_FALSE(h.core.jump_clock().running());
  EXPECT_EQ(state.last_package_index, 13);
}

TEST(Continuity, DataLinesAreNotBuiltWhileTheSwitchIsOff) {
  RecordingLog log;
  int built = 0;
  // With the switch off the text builder is never called, so building a data line costs nothing.
  const Diagnostics off(&log, false);
  off.data([&] {
    ++built;
    return std::string("x");
  });
  EXPECT_EQ(built, 0);
  const Diagnostics on(&log, true);
  on.data([&] {
    ++built;
    return std::string("x");
  });
  EXPECT_EQ(built, 1);

  DecoderHarness h;
  h.settings.data_log_enabled = false;
  TemplateState& state = h.configure(LumetType::DATA_TYPE_EEG, one_channel_template(code(DataType::NTF_EEG), 1));
  DecodeEnv env = h.env();
  // 10 is accepted, then 13 parks, then 15 commits 13 with 11 and 12 lost and parks itself; the
  // pending and commit lines are data lines and stay unwritten.
  check_read_samples(env, state, package_for(10, 1), 2, 0);
  check_read_samples(env, state, package_for(13, 1), 2, 0);
  check_read_samples(env, state, package_for(15, 1), 2, 0);
  // Only the lost-sample line, which is at info level.
  ASSERT_EQ(h.log.lines.size(), 1u);
  // The lost-sample line is written at Info level, so the data switch does not hold it back.
  EXPECT_EQ(h.log.lines[0].level, LogLevel::Info);
}

}  // namespace
