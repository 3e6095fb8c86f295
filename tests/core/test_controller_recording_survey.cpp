/*
 * Tests survey_recording, which reads records from a byte source in order. It offers each config
 * payload to a decode callback and reports whether one decoded and how long the recording lasts.
 * The duration comes from the header when it holds a usable range, or else from the first and last
 * data timestamps. The file also checks replay_wait_seconds, which turns an optional given wait, a
 * realtime flag and a duration into a bounded wait in seconds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/controller/recording_survey.hpp"
#include "core/recording/recording_format.hpp"
#include "recording_test_support.hpp"

namespace sensor::core::controller {
namespace {

using recording::kRecordConfig;
using recording::kRecordData;
using recording::kRecordHeader;
using recording_test::append_record;

// Copies the encoded header payload into a vector, the form append_record takes.
std::vector<std::uint8_t> header(std::uint64_t first, std::uint64_t last) {
  const auto bytes = recording::encode_header_payload(first, last);
  return {bytes.begin(), bytes.end()};
}

const std::vector<std::uint8_t> kGoodConfig{1};
const std::vector<std::uint8_t> kBadConfig{0};

// configs_offered counts how many config payloads reached the callback, which shows where reading
// stopped.
struct Outcome {
  bool has_config;
  double duration;
  std::size_t configs_offered;
};

// A config payload decodes when its first byte is 1.
Outcome survey(const std::vector<std::uint8_t>& bytes) {
  recording::MemorySource source(bytes);
  std::size_t offered = 0;
  // The callback runs once per config record offered and decides whether that payload decodes.
  const RecordingSurvey result = survey_recording(source, [&](std::span<const std::uint8_t> payload) {
    ++offered;
    return !payload.empty() && payload[0] == 1;
  });
  return {result.has_config(), result.duration_seconds(), offered};
}

struct Row {
  std::uint8_t type;
  std::uint64_t ts;
  std::vector<std::uint8_t> payload;
};

// Builds a file by appending each row's record in order.
std::vector<std::uint8_t> file_of(const std::vector<Row>& rows) {
  std::vector<std::uint8_t> bytes;
  for (const Row& row : rows) append_record(bytes, row.type, row.ts, row.payload);
  return bytes;
}

// Timestamps are in ms, so 1000..9000 gives 8.0 s. A usable header wins over the data span, which
// would give 49 s. A zeroed, reversed or short header falls back to the data range, and data
// stamped backwards gives 0 rather than a negative value.
TEST(RecordingSurvey, DurationFromTheHeaderElseTheDataTimestamps) {
  const Row good{kRecordConfig, 0, kGoodConfig};
  const Row bad{kRecordConfig, 0, kBadConfig};
  const auto at = [](std::uint64_t ts) { return Row{kRecordData, ts, {9}}; };
  const auto head = [](std::uint64_t first, std::uint64_t last) { return Row{kRecordHeader, 0, header(first, last)}; };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    bool has_config;
    double duration;
  };
  // With no config that decodes, has_config is false but the header duration still counts.
  const std::vector<Case> cases{
      {"closed header", {head(1000, 9000), good, at(1000), at(50000)}, true, 8.0},
      {"placeholder header, data 2000..8000", {head(0, 0), good, at(2000), at(5000), at(8000)}, true, 6.0},
      {"placeholder header, no data", {head(0, 0), good}, true, 0.0},
      {"header last below first", {head(9000, 1000), good, at(4000), at(7000)}, true, 3.0},
      {"short header payload", {Row{kRecordHeader, 0, {1, 2, 3}}, good, at(1000), at(2000)}, true, 1.0},
      {"data stamped backwards", {good, at(5000), at(1000)}, true, 0.0},
      {"first config bad, a later one good", {head(1000, 3000), bad, good}, true, 2.0},
      {"no config that decodes", {head(1000, 3000), bad}, false, 2.0},
      {"other record kinds passed over", {Row{7, 0, {1}}, good, at(1000), at(1500)}, true, 0.5},
      {"empty file", {}, false, 0.0},
  };
  for (const Case& c : cases) {
    const Outcome outcome = survey(file_of(c.rows));
    EXPECT_EQ(outcome.has_config, c.has_config) << c.name;
    EXPECT_DOUBLE_EQ(outcome.duration, c.duration) << c.name;
  }
}

TEST(RecordingSurvey, ARecordCutShortEndsThePassWithWhatCameBefore) {
  std::vector<std::uint8_t> bytes = file_of({{kRecordHeader, 0, header(0, 0)},
                                             {kRecordConfig, 0, kGoodConfig},
                                             {kRecordData, 1000, {9}},
                                             {kRecordData, 2000, {9}},
                                             {kRecordData, 3000, {9, 9, 9}}});
  // Drops the last two bytes, cutting the third data record. Only data at 1000 and 2000 counts,
  // giving 1.0 s.
  bytes.erase(bytes.end() - 2, bytes.end());
  const Outcome outcome = survey(bytes);
  EXPECT_TRUE(outcome.has_config);
  EXPECT_DOUBLE_EQ(outcome.duration, 1.0);
}

TEST(RecordingSurvey, StopsOnceConfigAndHeaderDurationAreKnown) {
  // The second configuration is never offered: reading stopped before it.
  const auto bytes = file_of({{kRecordHeader, 0, header(1000, 9000)},
                              {kRecordConfig, 0, kGoodConfig},
                              {kRecordConfig, 0, kGoodConfig},
                              {kRecordData, 1, {9}}});
  // Both the config and a usable header duration are known after the first config, so reading
  // stops there.
  EXPECT_EQ(survey(bytes).configs_offered, 1U);
}

// A given wait is used as it is, with negatives raised to 0 and infinity capped at kLongest. With
// no given wait and realtime set, it is the duration plus 30 s with a floor of 60 s. 100 s without
// realtime gives 600, and a huge duration is capped at kLongest.
TEST(ReplayWait, GivenDefaultRealtimeAndFast) {
  constexpr double kLongest = 1e6;
  struct Case {
    std::optional<double> given;
    bool realtime;
    double duration;
    double expected;
  };
  const Case cases[] = {
      {std::nullopt, true, 100.0, 130.0},
      {std::nullopt, true, 20.0, 60.0},
      {std::nullopt, true, 0.0, 60.0},
      {std::nullopt, false, 100.0, 600.0},
      {5.0, true, 100.0, 5.0},
      {0.0, false, 0.0, 0.0},
      {-3.0, true, 100.0, 0.0},
      {std::numeric_limits<double>::infinity(), true, 0.0, kLongest},
      {std::nullopt, true, 5e6, kLongest},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(replay_wait_seconds(c.given, c.realtime, c.duration, kLongest), c.expected)
        << (c.given ? *c.given : -1) << " " << c.realtime << " " << c.duration;
  }
}

}  // namespace
}  // namespace sensor::core::controller
