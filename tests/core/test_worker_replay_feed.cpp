// A replay's reading of its recording: which record configures, feeds or is
// skipped, the tally its answer reports, the loop's yields, the pacing's waits
// and the texts of its refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/recording/byte_source.hpp"
#include "core/recording/record_reader.hpp"
#include "core/recording/recording_format.hpp"
#include "core/worker/replay_feed.hpp"
#include "recording_test_support.hpp"

namespace {

using namespace sensor::core::worker;
using namespace std::chrono_literals;
using sensor::core::recording::kRecordConfig;
using sensor::core::recording::kRecordData;
using sensor::core::recording::kRecordHeader;
using sensor::core::recording::MemorySource;
using sensor::core::recording::RecordReader;
using Kind = ReplayFeed::Kind;
using Clock = ReplayFeed::Clock;

struct Read {
  Kind kind;
  std::vector<std::uint8_t> payload;
  bool operator==(const Read&) const = default;
};

// Reads `bytes` to its end, applying each configuration when `applies` and feeding every DATA payload.
std::vector<Read> read_all(const std::vector<std::uint8_t>& bytes, ReplayTally& tally, bool applies = true) {
  MemorySource source(bytes);
  RecordReader reader(source);
  ReplayFeed feed(reader, Clock::time_point{});
  std::vector<Read> reads;
  while (true) {
    const ReplayFeed::Step step = feed.next(Clock::time_point{});
    reads.push_back({step.kind, {step.payload.begin(), step.payload.end()}});
    if (step.kind == Kind::End || step.kind == Kind::Error) break;
    if (step.kind == Kind::Config && applies) feed.config_applied();
    if (step.kind == Kind::Data) feed.fed();
  }
  feed.ended(false);
  tally = feed.tally();
  return reads;
}

TEST(ReplayFeed, DataBeforeTheFirstConfigIsSkippedAndCounted) {
  std::vector<std::uint8_t> bytes;
  recording_test::append_record(bytes, kRecordHeader, 0, std::vector<std::uint8_t>(16));
  recording_test::append_record(bytes, kRecordData, 10, {1});
  recording_test::append_record(bytes, kRecordConfig, 20, {9, 9});
  recording_test::append_record(bytes, kRecordData, 30, {2});
  recording_test::append_record(bytes, 77, 40, {5});  // a type of a later format: passed over
  recording_test::append_record(bytes, kRecordData, 50, {3});
  ReplayTally tally;
  const std::vector<Read> expected{{Kind::Skip, std::vector<std::uint8_t>(16)},
                                   {Kind::Skip, {1}},
                                   {Kind::Config, {9, 9}},
                                   {Kind::Data, {2}},
                                   {Kind::Skip, {5}},
                                   {Kind::Data, {3}},
                                   {Kind::End, {}}};
  EXPECT_EQ(read_all(bytes, tally), expected);
  EXPECT_EQ(tally.processed, 2u);
  EXPECT_EQ(tally.skipped, 1u);
  EXPECT_TRUE(tally.config_seen);
  EXPECT_EQ(replay_answer(tally).result, "OK: replayed 2 packets (skipped 1)");
}

TEST(ReplayFeed, AConfigThatDidNotApplyLeavesEveryPayloadSkipped) {
  std::vector<std::uint8_t> bytes;
  recording_test::append_record(bytes, kRecordConfig, 0, {1});
  recording_test::append_record(bytes, kRecordData, 1, {2});
  ReplayTally tally;
  read_all(bytes, tally, false);
  EXPECT_EQ(tally.skipped, 1u);
  EXPECT_EQ(replay_answer(tally).result, "Error: no config record found in bin file");
}

TEST(ReplayFeed, ACutRecordEndsTheReading) {
  std::vector<std::uint8_t> bytes;
  recording_test::append_record(bytes, kRecordConfig, 0, {1});
  recording_test::append_record(bytes, kRecordData, 1, {2, 3, 4});
  bytes.pop_back();
  ReplayTally tally;
  const std::vector<Read> expected{{Kind::Config, {1}}, {Kind::End, {}}};
  EXPECT_EQ(read_all(bytes, tally), expected);
  EXPECT_EQ(tally.processed, 0u);
}

TEST(ReplayFeed, YieldsEveryBudgetOfRecords) {
  std::vector<std::uint8_t> bytes;
  recording_test::append_record(bytes, kRecordConfig, 0, {1});
  for (std::size_t i = 1; i < 2 * kReplayYieldRecords; ++i) recording_test::append_record(bytes, kRecordData, i, {2});
  MemorySource source(bytes);
  RecordReader reader(source);
  ReplayFeed feed(reader, Clock::time_point{});
  std::vector<std::size_t> yields;
  for (std::size_t at = 0;; ++at) {
    const ReplayFeed::Step step = feed.next(Clock::time_point{});
    if (step.kind == Kind::End) break;
    if (step.yield) yields.push_back(at);
  }
  EXPECT_EQ(yields, (std::vector<std::size_t>{kReplayYieldRecords - 1, 2 * kReplayYieldRecords - 1}));
}

TEST(ReplayFeed, DueTimesFollowTheStampsAndPauses) {
  std::vector<std::uint8_t> bytes;
  recording_test::append_record(bytes, kRecordConfig, 0, {1});
  recording_test::append_record(bytes, kRecordData, 1000, {2});
  recording_test::append_record(bytes, kRecordData, 1500, {3});
  recording_test::append_record(bytes, kRecordData, 60000, {4});
  MemorySource source(bytes);
  RecordReader reader(source);
  const Clock::time_point start{};
  ReplayFeed feed(reader, start);
  feed.next(start);
  feed.config_applied();
  EXPECT_EQ(feed.due(feed.next(start), start), start);
  feed.paused(1s);
  EXPECT_EQ(feed.due(feed.next(start), start), start + 1500ms);
  EXPECT_EQ(feed.due(feed.next(start), start), start + 1500ms + kReplayGapCap);  // a long gap is capped
}

TEST(PacingWait, SlicedUntilDue) {
  const Clock::time_point now{};
  EXPECT_EQ(pacing_wait(now + 30ms, now, 100ms), std::optional<Clock::duration>(30ms));
  EXPECT_EQ(pacing_wait(now + 5s, now, 100ms), std::optional<Clock::duration>(100ms));
  EXPECT_EQ(pacing_wait(now, now, 100ms), std::nullopt);
  EXPECT_EQ(pacing_wait(now - 1ms, now, 100ms), std::nullopt);
}

TEST(ReplayTexts, RefusalsAndStart) {
  EXPECT_EQ(replay_refusal(ReplayRefusal::AlreadyRunning), "Error: replay already running");
  EXPECT_EQ(replay_refusal(ReplayRefusal::Streaming),
            "Error: device is streaming, stop data notification before replay");
  EXPECT_EQ(replay_refusal(ReplayRefusal::NotRegular, "/tmp/fifo"), "Error: not a regular file: /tmp/fifo");
  EXPECT_EQ(replay_refusal(ReplayRefusal::Failed, "[Errno 2] No such file"), "Error: [Errno 2] No such file");
  EXPECT_EQ(replay_start_text("AA:BB", "/r.bin", true), "Replay bin start: AA:BB file=/r.bin realtime=True");
  EXPECT_EQ(replay_start_text("AA:BB", "/r.bin", false), "Replay bin start: AA:BB file=/r.bin realtime=False");
}

TEST(ReplayTexts, LogLines) {
  struct Case {
    ReplayEvent event;
    const char* detail;
    const char* line;
  } cases[] = {
      {ReplayEvent::ConfigApplied, "", "Replay config applied: AA:BB"},
      {ReplayEvent::ConfigFailed, "", "Replay config record failed: AA:BB"},
      {ReplayEvent::ContextFailed, "", "Create replay context failed: AA:BB"},
      {ReplayEvent::Failed, "", "Replay failed: AA:BB"},
      {ReplayEvent::Failed, "Error: not a regular file: /f", "Replay failed: AA:BB Error: not a regular file: /f"},
      {ReplayEvent::DataLoopBusy, "", "Replay data loop still busy, left to end by itself: AA:BB"},
      {ReplayEvent::Finished, "OK: replayed 3 packets (skipped 0)",
       "Replay bin finished: AA:BB OK: replayed 3 packets (skipped 0)"},
  };
  for (const Case& c : cases) EXPECT_EQ(replay_log(c.event, "AA:BB", c.detail), c.line);
}

TEST(ReplayEnd, TheAnswerComesFromTheFailureOrTheTally) {
  const ReplayTally read{3, 1, true, false};
  const ReplayEnd ok = replay_end("AA:BB", std::nullopt, read);
  EXPECT_TRUE(ok.answer.success);
  EXPECT_EQ(ok.answer.result, "OK: replayed 3 packets (skipped 1)");
  EXPECT_FALSE(ok.failure_log);
  EXPECT_EQ(ok.finished_log, "Replay bin finished: AA:BB OK: replayed 3 packets (skipped 1)");

  // A recording without configuration fails, and says so in a line of its own.
  const ReplayEnd unconfigured = replay_end("AA:BB", std::nullopt, ReplayTally{0, 4, false, false});
  EXPECT_FALSE(unconfigured.answer.success);
  EXPECT_EQ(unconfigured.failure_log, "Replay failed: AA:BB Error: no config record found in bin file");

  // A failed reading answers its failure whatever was counted; its line was written where it failed.
  const ReplayEnd failed = replay_end("AA:BB", std::string("Error: [Errno 5] EIO"), read);
  EXPECT_FALSE(failed.answer.success);
  EXPECT_EQ(failed.answer.result, "Error: [Errno 5] EIO");
  EXPECT_FALSE(failed.failure_log);
  EXPECT_EQ(failed.finished_log, "Replay bin finished: AA:BB Error: [Errno 5] EIO");
}

}  // namespace
