// A replay's reading of its recording: which record configures, feeds or is
// skipped, the tally its answer reports, the loop's yields, the pacing's waits
// and the texts of its refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "core/recording/byte_source.hpp"
#include "core/recording/record_reader.hpp"
#include "core/recording/recording_format.hpp"
#include "core/recording/stream_mark.hpp"
#include "core/worker/replay_feed.hpp"
#include "recording_test_support.hpp"

namespace {

using namespace sensor::core::worker;
using namespace std::chrono_literals;
using sensor::core::recording::encode_stream_mark;
using sensor::core::recording::kRecordConfig;
using sensor::core::recording::kRecordData;
using sensor::core::recording::kRecordHeader;
using sensor::core::recording::kRecordStream;
using sensor::core::recording::MemorySource;
using sensor::core::recording::RecordReader;
using sensor::core::recording::StreamEvent;
using Kind = ReplayFeed::Kind;
using Clock = ReplayFeed::Clock;

// One Step from feed.next: its kind, a copy of its payload, and for a stream start its budget and
// switches; the defaulted == lets whole sequences be compared with one EXPECT_EQ.
struct Read {
  Kind kind;
  std::vector<std::uint8_t> payload;
  std::optional<std::uint64_t> budget = std::nullopt;
  std::optional<std::uint16_t> switches = std::nullopt;
  bool operator==(const Read&) const = default;
};

// The budget of a stream read ahead in `bytes`, from `position` on.
ReplayFeed::BudgetLookup lookup_in(const std::vector<std::uint8_t>& bytes) {
  // Captures `bytes` by reference, so the vector must outlive the feed; each call opens a fresh
  // reader on the bytes from `position` on and asks recorded_stream_budget for the stop count of
  // the stream ahead.
  return [&bytes](std::uint64_t position) {
    MemorySource ahead_source(std::span<const std::uint8_t>(bytes).subspan(position));
    RecordReader ahead(ahead_source);
    return recorded_stream_budget(ahead);
  };
}

// Reads `bytes` to its end, applying each configuration when `applies` and feeding every DATA payload.
std::vector<Read> read_all(const std::vector<std::uint8_t>& bytes, ReplayTally& tally, bool applies = true) {
  MemorySource source(bytes);
  RecordReader reader(source);
  // Time stays at the clock's epoch for every step; these reads check kinds and the tally, not
  // waits.
  ReplayFeed feed(reader, Clock::time_point{}, lookup_in(bytes));
  std::vector<Read> reads;
  while (true) {
    const ReplayFeed::Step step = feed.next(Clock::time_point{});
    reads.push_back({step.kind, {step.payload.begin(), step.payload.end()}, step.budget, step.switches});
    if (step.kind == Kind::End || step.kind == Kind::Error) break;
    // A configuration counts only once config_applied is called; with `applies` false, every later
    // payload stays skipped.
    if (step.kind == Kind::Config && applies) feed.config_applied();
    // fed reports a Data payload as handed on; tally.processed counts those.
    if (step.kind == Kind::Data) feed.fed();
  }
  // The tally is read only after ended closes the reading.
  feed.ended(false);
  tally = feed.tally();
  return reads;
}

// Three steps come out as Skip (the header, the data before any config, and the unknown type 77),
// yet tally.skipped is 1: only the DATA payload {1} counts, so header and unknown records pass
// without being counted.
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

// The STREAM payloads of a recording that marks its streams.
std::vector<std::uint8_t> mark(StreamEvent event, std::uint64_t records = 0,
                               std::optional<std::uint16_t> switches = std::nullopt) {
  // A STREAM payload built by encode_stream_mark from an event, a record count and optional
  // switches.
  return encode_stream_mark({event, records, switches});
}

// Once a recording is marked, a DATA payload feeds only between a Start and its Stop; a start's
// budget is the count in the next Stop record ahead, read through lookup_in.
TEST(ReplayFeed, AMarkedRecordingFeedsItsStreamsOnlyEachWithItsSwitchesAndTheBudgetItsStopGives) {
  std::vector<std::uint8_t> bytes;
  const auto add = [&bytes](std::uint8_t type, std::vector<std::uint8_t> payload) {
    recording_test::append_record(bytes, type, 0, payload);
  };
  add(kRecordHeader, std::vector<std::uint8_t>(16));
  add(kRecordStream, mark(StreamEvent::Marked));
  add(kRecordData, {1});  // before any configuration
  add(kRecordConfig, {9});
  // A configuration has applied, but no stream has started, so this payload is skipped and
  // counted.
  add(kRecordData, {2});  // the sensor sends, and no stream takes it
  // Budget 5 comes from the Stop two records ahead, and the switches 0x0301 from the start itself.
  add(kRecordStream, mark(StreamEvent::Start, 0, 0x0301));
  add(kRecordData, {3});
  add(kRecordStream, mark(StreamEvent::Stop, 5));
  add(kRecordData, {4});                           // after the stop
  add(kRecordStream, mark(StreamEvent::Stop, 9));  // a second stop stops nothing
  add(kRecordStream, mark(StreamEvent::Start));
  add(kRecordData, {5});
  // The record ahead of this start is data followed by the end, so no Stop bounds it and its
  // budget is none; the earlier start at 810 has only another Start ahead and so no budget either.
  add(kRecordStream, mark(StreamEvent::Start, 0, 0));  // no stop between: the stream runs on as a new one, unbounded
  add(kRecordData, {6});
  ReplayTally tally;
  const std::vector<Read> expected{
      {Kind::Skip, std::vector<std::uint8_t>(16)},
      {Kind::Skip, mark(StreamEvent::Marked)},
      {Kind::Skip, {1}},
      {Kind::Config, {9}},
      {Kind::Skip, {2}},
      {Kind::StreamStart, mark(StreamEvent::Start, 0, 0x0301), 5, 0x0301},
      {Kind::Data, {3}},
      {Kind::StreamStop, mark(StreamEvent::Stop, 5)},
      {Kind::Skip, {4}},
      {Kind::Skip, mark(StreamEvent::Stop, 9)},
      {Kind::StreamStart, mark(StreamEvent::Start), std::nullopt},  // an older start: no switches
      {Kind::Data, {5}},
      {Kind::StreamStart, mark(StreamEvent::Start, 0, 0), std::nullopt, 0},
      {Kind::Data, {6}},
      {Kind::End, {}}};
  EXPECT_EQ(read_all(bytes, tally), expected);
  EXPECT_EQ(tally.processed, 3u);
  // Processed are {3}, {5} and {6}; skipped are {1}, {2} and {4}, while the header, the Marked
  // mark and the surplus stop are passed over uncounted.
  EXPECT_EQ(tally.skipped, 3u);
  EXPECT_EQ(replay_answer(tally).result, "OK: replayed 3 packets (skipped 3)");
}

// A STREAM payload of {3} is no known event: the step after the config is Refused, and the refusal
// text names the event's number.
TEST(ReplayFeed, AStreamRecordThatHoldsNoMarkIsRefusedWithItsReason) {
  std::vector<std::uint8_t> bytes;
  recording_test::append_record(bytes, kRecordConfig, 0, {1});
  recording_test::append_record(bytes, kRecordStream, 0, {3});
  MemorySource source(bytes);
  RecordReader reader(source);
  ReplayFeed feed(reader, Clock::time_point{});
  // This first step takes the config record.
  feed.next(Clock::time_point{});
  EXPECT_EQ(feed.next(Clock::time_point{}).kind, Kind::Refused);
  EXPECT_EQ(replay_stream_refusal(feed.refusal()), "stream record refused: unknown stream event 3");
}

// Reading ahead passes data and config records to the first STREAM record: a Stop gives its count,
// while a Start, an unreadable payload or the recording's end give none.
TEST(RecordedStreamBudget, TheStopOfTheStreamAheadOrNone) {
  const auto budget = [](const std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>>& records) {
    std::vector<std::uint8_t> bytes;
    for (const auto& [type, payload] : records) recording_test::append_record(bytes, type, 0, payload);
    MemorySource source(bytes);
    RecordReader ahead(source);
    return recorded_stream_budget(ahead);
  };
  EXPECT_EQ(budget({{kRecordData, {1}}, {kRecordConfig, {2}}, {kRecordStream, mark(StreamEvent::Stop, 7)}}), 7u);
  EXPECT_EQ(budget({{kRecordData, {1}}, {kRecordStream, mark(StreamEvent::Start)}}), std::nullopt);
  EXPECT_EQ(budget({{kRecordData, {1}}, {kRecordStream, {9}}}), std::nullopt);  // unreadable: refused when reached
  EXPECT_EQ(budget({{kRecordData, {1}}}), std::nullopt);                        // the recording ends while it streams
}

TEST(ReplayFeed, AConfigThatDidNotApplyLeavesEveryPayloadSkipped) {
  std::vector<std::uint8_t> bytes;
  recording_test::append_record(bytes, kRecordConfig, 0, {1});
  recording_test::append_record(bytes, kRecordData, 1, {2});
  ReplayTally tally;
  read_all(bytes, tally, false);
  EXPECT_EQ(tally.skipped, 1u);
  // The one data payload is skipped, and the answer is the same as for a recording with no config
  // record at all.
  EXPECT_EQ(replay_answer(tally).result, "Error: no config record found in bin file");
}

// Dropping the last byte cuts the data record short; the reader ends there without an Error step,
// so nothing is processed.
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

// With K = kReplayYieldRecords, one config and 2K-1 data records make 2K records; the feed yields
// on the K-th and 2K-th, at steps K-1 and 2K-1, counting the config record and without
// config_applied or fed being called.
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

// Stamps are in milliseconds: the first data is due at once, a 1 s pause plus the 500 ms gap puts
// the second at 1500 ms, and the 58500 ms gap to the third is cut to kReplayGapCap.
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

// The wait is the time left until due, sliced to at most the given slice (5 s gives 100 ms);
// nothing to wait once due is now or past.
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
  // The realtime flag is written True or False.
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
  // A line is the event's text and the MAC, with a space and the detail added only when the detail
  // is not empty.
  for (const Case& c : cases) EXPECT_EQ(replay_log(c.event, "AA:BB", c.detail), c.line);
}

// Without a failure the answer comes from the tally; a failure text passed in becomes the answer
// whatever was counted.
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
  // The tally's own failure gets a separate failure line, built from the answer's error text.
  EXPECT_EQ(unconfigured.failure_log, "Replay failed: AA:BB Error: no config record found in bin file");

  // A failed reading answers its failure whatever was counted; its line was written where it failed.
  const ReplayEnd failed = replay_end("AA:BB", std::string("Error: [Errno 5] EIO"), read);
  EXPECT_FALSE(failed.answer.success);
  EXPECT_EQ(failed.answer.result, "Error: [Errno 5] EIO");
  // No failure line here: the failed reading's line was already written where it failed, and only
  // the finished line repeats the error.
  EXPECT_FALSE(failed.failure_log);
  EXPECT_EQ(failed.finished_log, "Replay bin finished: AA:BB Error: [Errno 5] EIO");
}

}  // namespace
