// A replay's reading loop: what it asks its event loop to do as records, a
// full raw queue, pauses, stops and real-time pacing come.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/recording/byte_source.hpp"
#include "core/recording/record_reader.hpp"
#include "core/recording/recording_format.hpp"
#include "core/recording/stream_mark.hpp"
#include "core/worker/replay_reading.hpp"
#include "recording_test_support.hpp"

namespace {

using namespace sensor::core::worker;
using namespace std::chrono_literals;
using sensor::core::recording::FdSource;
using sensor::core::recording::kRecordConfig;
using sensor::core::recording::kRecordData;
using sensor::core::recording::MemorySource;
using sensor::core::recording::RecordReader;
using Kind = ReplayAction::Kind;
using Clock = ReplayReading::Clock;

// All four signal sets are built from one three-flag type; as the test at 212 checks, the recorded
// tally's stopped flag is always copied from the third flag, so kExiting is a stop without that
// mark.
constexpr ReplaySignals kRunning{};
constexpr ReplaySignals kPaused{false, true, false};
constexpr ReplaySignals kStopped{true, false, true};
constexpr ReplaySignals kExiting{true, false, false};

// The clock's epoch, so every "now" below reads as milliseconds since the reading began.
const Clock::time_point kStart{};

// A configuration, then DATA payloads {1} at 0 ms, {2} at 50 ms and {3} at 80 ms.
std::vector<std::uint8_t> recording_bytes() {
  std::vector<std::uint8_t> bytes;
  recording_test::append_record(bytes, kRecordConfig, 0, {9});
  recording_test::append_record(bytes, kRecordData, 0, {1});
  recording_test::append_record(bytes, kRecordData, 50, {2});
  recording_test::append_record(bytes, kRecordData, 80, {3});
  return bytes;
}

// A reading of recording_bytes(); a configuration asked for is applied.
struct Reading {
  // The reading is built from `reader`, so it relies on the declaration order at 190-193: bytes,
  // then source, then reader, then reading are constructed in that order.
  explicit Reading(bool realtime) : reading(reader, realtime, kStart) {}

  // The next action, past the loop's yields.
  ReplayAction next(const ReplaySignals& signals = kRunning, Clock::time_point now = kStart) {
    // A Sleep with zero wait is a yield that hands the same question back, so it is skipped; any
    // nonzero wait is returned to the test.
    ReplayAction action = reading.next(signals, now);
    while (action.kind == Kind::Sleep && action.wait == Clock::duration::zero()) action = reading.next(signals, now);
    // Acknowledging the configuration here lets the feed move on to the data records, since the
    // tests only look at what comes after it.
    if (action.kind == Kind::Apply) reading.feed().config_applied();
    return action;
  }

  // Asks until an offer comes and answers it with `taken`; the offered payload.
  std::vector<std::uint8_t> offer(bool taken = true) {
    ReplayAction action = next();
    while (action.kind == Kind::Apply) action = next();
    EXPECT_EQ(action.kind, Kind::Offer);
    reading.offered(taken);
    return {action.payload.begin(), action.payload.end()};
  }

  const ReplayTally& tally() const { return reading.feed().tally(); }

  std::vector<std::uint8_t> bytes = recording_bytes();
  MemorySource source{bytes};
  RecordReader reader{source};
  ReplayReading reading;
};

TEST(ReplayReading, FeedsEachPayloadOnceTakenToTheRecordingsEnd) {
  Reading r(false);
  EXPECT_EQ(r.next().kind, Kind::Apply);
  EXPECT_EQ(r.offer(), std::vector<std::uint8_t>{1});
  EXPECT_EQ(r.offer(false), std::vector<std::uint8_t>{2});
  // After a refused offer the next action is a wait of kReplayFullRetry, and then the same payload
  // {2} comes again rather than {3}.
  const ReplayAction retry = r.next();
  EXPECT_EQ(retry.kind, Kind::Sleep);  // a full queue is offered the payload again after a while
  EXPECT_EQ(retry.wait, kReplayFullRetry);
  EXPECT_EQ(r.offer(), std::vector<std::uint8_t>{2});
  EXPECT_EQ(r.offer(), std::vector<std::uint8_t>{3});
  // Past the last record, Ended repeats on every call instead of reading further.
  EXPECT_EQ(r.next().kind, Kind::Ended);
  EXPECT_EQ(r.next().kind, Kind::Ended);
  // Three payloads were taken; the refused attempt at {2} is not counted, so the tally is 3, not
  // 4.
  EXPECT_EQ(r.tally().processed, 3u);
  EXPECT_FALSE(r.tally().stopped);
}

TEST(ReplayReading, AStopOrTheStopFlagEndsItWithoutCountingThePayloadInHand) {
  struct Case {
    const char* name;
    bool taken;  // the raw queue took the payload before the stop was seen
    ReplaySignals signals;
  };
  for (const Case& c : {Case{"stop while offering", false, kStopped}, Case{"stop once taken", true, kStopped},
                        Case{"stop flag once taken", true, kExiting}}) {
    SCOPED_TRACE(c.name);
    Reading r(false);
    r.offer();
    // The second payload, {2}, is offered and either taken or left in hand.
    r.offer(c.taken);
    // A refused payload first brings the full-queue wait before the stop is looked at.
    if (!c.taken) {
      EXPECT_EQ(r.next().kind, Kind::Sleep);
    }
    EXPECT_EQ(r.next(c.signals).kind, Kind::Finished);
    EXPECT_EQ(r.next().kind, Kind::Finished);
    // In all three cases only {1} is counted, so a stop seen next leaves the second payload
    // uncounted even when the queue took it.
    EXPECT_EQ(r.tally().processed, 1u);
    EXPECT_EQ(r.tally().stopped, c.signals.stopped);
  }
}

// While paused the reading waits in kReplaySlice steps without offering; a stop that comes during
// a pause finishes it at once.
TEST(ReplayReading, HoldsWhilePausedAndEndsAPauseOnAStop) {
  Reading r(false);
  EXPECT_EQ(r.next().kind, Kind::Apply);
  for (int i = 0; i < 3; ++i) {
    const ReplayAction held = r.next(kPaused);
    EXPECT_EQ(held.kind, Kind::Sleep);
    EXPECT_EQ(held.wait, kReplaySlice);
  }
  EXPECT_EQ(r.offer(), std::vector<std::uint8_t>{1});
  EXPECT_EQ(r.next(kPaused).kind, Kind::Sleep);
  EXPECT_EQ(r.next(ReplaySignals{true, true, true}).kind, Kind::Finished);
  EXPECT_TRUE(r.tally().stopped);
}

// Pacing trace: {2} at 50 ms is 40 ms away at 10 ms. A pause from 20 to 320 ms adds 300 ms, so it
// falls due at 350 ms and 30 ms remain at 320. {3} keeps its 30 ms gap, at 380 ms. A pause from
// 350 to 400 adds 50 ms, which leaves 30 ms at 400 and an offer at 430.
TEST(ReplayReading, RealTimePacingWaitsInSlicesAndAPauseMovesTheSchedule) {
  Reading r(true);
  EXPECT_EQ(r.next().kind, Kind::Apply);
  EXPECT_EQ(r.next().kind, Kind::Offer);  // the first payload is due at once
  // Answered directly, because offer() would step past the paced sleeps that this test measures.
  r.reading.offered(true);
  const ReplayAction paced = r.next(kRunning, kStart + 10ms);
  EXPECT_EQ(paced.kind, Kind::Sleep);  // {2} is due at 50 ms
  EXPECT_EQ(paced.wait, 40ms);
  // Paused from 20 ms to 320 ms: {2} is due 300 ms later, at 350 ms.
  EXPECT_EQ(r.next(kPaused, kStart + 20ms).wait, kReplaySlice);
  EXPECT_EQ(r.next(kPaused, kStart + 120ms).wait, kReplaySlice);
  EXPECT_EQ(r.next(kRunning, kStart + 320ms).wait, 30ms);
  EXPECT_EQ(r.next(kRunning, kStart + 350ms).kind, Kind::Offer);
  r.reading.offered(true);
  // {3}, 30 ms after {2}; a pause before it is read moves it too.
  EXPECT_EQ(r.next(kPaused, kStart + 350ms).kind, Kind::Sleep);
  EXPECT_EQ(r.next(kRunning, kStart + 400ms).wait, 30ms);
  EXPECT_EQ(r.next(kRunning, kStart + 430ms).kind, Kind::Offer);
}

// A source whose first read fails.
class FailingSource final : public sensor::core::recording::ByteSource {
 public:
  // Reports the failure as a negative errno; the reading returns EIO in its action's error field.
  std::ptrdiff_t read_some(std::span<std::uint8_t>) override { return -EIO; }
};

TEST(ReplayReading, AFailedReadEndsItWithTheError) {
  FailingSource failing;
  RecordReader failing_reader(failing);
  ReplayReading reading(failing_reader, false, kStart);
  const ReplayAction failed = reading.next(kRunning, kStart);
  EXPECT_EQ(failed.kind, Kind::Failed);
  EXPECT_EQ(failed.error, EIO);
  // A failed reading stays failed and does not retry the source.
  EXPECT_EQ(reading.next(kRunning, kStart).kind, Kind::Failed);
}

TEST(OpenRecording, ReadsItsDescriptorAndClosesItOnce) {
  int ends[2];
  // The write end is closed after writing, so the read end reaches end of file and the reading
  // ends with Ended.
  ASSERT_EQ(::pipe(ends), 0);
  const std::vector<std::uint8_t> bytes = recording_bytes();
  ASSERT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(ends[1]);
  {
    OpenRecording<FdSource> file(ends[0]);
    ReplayReading reading(file.reader(), false, kStart);
    std::vector<Kind> kinds;
    for (ReplayAction action = reading.next(kRunning, kStart); action.kind != Kind::Ended;
         action = reading.next(kRunning, kStart)) {
      if (action.kind == Kind::Sleep) continue;
      kinds.push_back(action.kind);
      if (action.kind == Kind::Apply) reading.feed().config_applied();
      if (action.kind == Kind::Offer) reading.offered(true);
      ASSERT_LT(kinds.size(), 10u);
    }
    // Sleeps are not recorded; one configuration and three payloads give one Apply and three
    // Offers.
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Apply, Kind::Offer, Kind::Offer, Kind::Offer}));
  }
  // errno is cleared first, so an EBADF seen afterwards comes from this fcntl call.
  errno = 0;
  // The descriptor is checked after the scope closes, which shows the OpenRecording closed it when
  // destroyed.
  EXPECT_EQ(::fcntl(ends[0], F_GETFD), -1);  // closed with the recording
  EXPECT_EQ(errno, EBADF);
}

// The Marked record yields none of the four actions; the budget of 4 is read ahead from the later
// Stop mark, and the switches come from the Start mark.
TEST(OpenRecording, AMarkedStreamBeginsWithItsSwitchesAndTheBudgetReadAheadAndEndsAtItsStop) {
  using sensor::core::recording::encode_stream_mark;
  using sensor::core::recording::kRecordStream;
  using sensor::core::recording::StreamEvent;
  std::vector<std::uint8_t> bytes;
  recording_test::append_record(bytes, kRecordStream, 0, encode_stream_mark({StreamEvent::Marked}));
  recording_test::append_record(bytes, kRecordConfig, 0, {9});
  recording_test::append_record(bytes, kRecordStream, 0, encode_stream_mark({StreamEvent::Start, 0, 0x0102}));
  recording_test::append_record(bytes, kRecordData, 0, {1});
  recording_test::append_record(bytes, kRecordStream, 0, encode_stream_mark({StreamEvent::Stop, 4}));
  // A stream record whose payload is not an encoded mark; the reading stops there with Refused.
  recording_test::append_record(bytes, kRecordStream, 0, {7});
  char path[] = "/tmp/replay-reading-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // The write left the offset at the end, so it is rewound before reading.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  OpenRecording<FdSource> file(fd);
  ReplayReading reading(file.reader(), false, kStart,
                        [&file](std::uint64_t position) { return file.stream_budget_at(position); });
  std::vector<ReplayAction> actions;
  for (ReplayAction action = reading.next(kRunning, kStart); action.kind != Kind::Refused;
       action = reading.next(kRunning, kStart)) {
    if (action.kind == Kind::Sleep) continue;
    actions.push_back(action);
    if (action.kind == Kind::Apply) reading.feed().config_applied();
    if (action.kind == Kind::Offer) reading.offered(true);
    ASSERT_LT(actions.size(), 10u);
  }
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_EQ(actions[0].kind, Kind::Apply);
  EXPECT_EQ(actions[1].kind, Kind::BeginStream);
  EXPECT_EQ(actions[1].budget, std::optional<std::uint64_t>(4));
  EXPECT_EQ(actions[1].switches, std::optional<std::uint16_t>(0x0102));
  EXPECT_EQ(actions[2].kind, Kind::Offer);
  EXPECT_EQ(actions[3].kind, Kind::EndStream);
  EXPECT_EQ(reading.feed().refusal(), "unknown stream event 7");
  EXPECT_EQ(reading.next(kRunning, kStart).kind, Kind::Refused);  // and stays so
}

}  // namespace
