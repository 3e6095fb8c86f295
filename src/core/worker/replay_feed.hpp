// A recording's records as a replay takes them, apart from the worker's
// queues and loops: which record configures the replay, which payload is fed
// and which is skipped, when a payload is due, when the reading hands its loop
// back, and the tally and texts of its answer.
//
// DATA payloads before the first CONFIG record cannot be decoded: they are
// skipped and counted. A payload is counted once it was fed; one that a stop
// cut short is not.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/recording/record_reader.hpp"
#include "core/worker/replay_pacing.hpp"

namespace sensor::core::worker {

// The longest wait before one payload under real-time pacing.
inline constexpr std::chrono::seconds kReplayGapCap{5};
// The reading yields its loop after this many records or this long, whichever comes first.
inline constexpr std::size_t kReplayYieldRecords = 256;
inline constexpr std::chrono::milliseconds kReplayYieldInterval{5};
// A pause is polled, and real-time pacing sleeps, in slices of this: a stop is seen within one.
inline constexpr std::chrono::milliseconds kReplaySlice{100};
// A full raw queue is offered the payload again after this.
inline constexpr std::chrono::milliseconds kReplayFullRetry{10};
// How often the end of a replay looks whether its intake has handed everything on.
inline constexpr std::chrono::milliseconds kReplayDrainPoll{50};
// Each read gives the GIL up and must win it back from the threads the replay feeds: few large reads.
inline constexpr std::size_t kReplayReadBuffer = 1024 * 1024;

class ReplayFeed {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Kind {
    End,     // the recording's end, or a record cut short
    Error,   // the source failed: error() says why
    Config,  // a CONFIG record: applied, then config_applied() when it took
    Data,    // a DATA payload in force: fed, then fed()
    Skip,    // nothing to do: a payload before any configuration, or a record of another type
  };

  struct Step {
    Kind kind = Kind::End;
    std::span<const std::uint8_t> payload;  // valid until the next call of next()
    std::uint64_t ts_ms = 0;
    bool yield = false;  // the loop is handed back before this record is acted on
  };

  ReplayFeed(recording::RecordReader& reader, Clock::time_point now);

  // The next record and what it asks for.
  Step next(Clock::time_point now);
  int error() const { return reader_.error(); }

  // When the DATA payload of `step` is due under real-time pacing.
  Clock::time_point due(const Step& step, Clock::time_point now) { return pacer_.due(step.ts_ms, now); }
  // A pause of `length` moves every due time still to come.
  void paused(Clock::duration length) { pacer_.paused(length); }

  void config_applied() { tally_.config_seen = true; }
  bool config_seen() const { return tally_.config_seen; }
  void fed() { ++tally_.processed; }
  // The reading ended; `stopped`: on a stop request.
  void ended(bool stopped) { tally_.stopped = stopped; }
  const ReplayTally& tally() const { return tally_; }

 private:
  recording::RecordReader& reader_;
  recording::Record record_;
  YieldBudget budget_;
  ReplayPacer pacer_;
  ReplayTally tally_;
};

// The wait before a payload due at `due`, at most `slice` so that a stop or a
// pause is seen; none once it is due.
std::optional<ReplayFeed::Clock::duration> pacing_wait(ReplayFeed::Clock::time_point due,
                                                       ReplayFeed::Clock::time_point now,
                                                       ReplayFeed::Clock::duration slice);

// Why a replay answers "Error: ...": refused before it reads anything, or failed.
enum class ReplayRefusal {
  AlreadyRunning,  // the sensor has a replay running
  Streaming,       // the sensor's live stream runs
  NotRegular,      // the path names no regular file
  Failed,          // its file, its context or its reading failed: "Error: " and the failure
};

// The refusal's answer; `detail` is the path as shown or the failure's text.
std::string replay_refusal(ReplayRefusal refusal, std::string_view detail = {});

// The failure of a replay whose CONFIG record holds `fault`, a value decoding cannot honour.
std::string replay_config_refusal(std::string_view fault);

// The log line of a replay's start.
std::string replay_start_text(std::string_view mac, std::string_view shown_path, bool realtime);

enum class ReplayEvent {
  ConfigApplied,  // a CONFIG record took
  ConfigFailed,   // a CONFIG record could not be applied: the replay goes on without it
  ContextFailed,  // the replay's own context could not be made
  Failed,         // the replay failed; `detail`, when given: why
  DataLoopBusy,   // its data loop outlasted its join and is left to end by itself
  Finished,       // `detail`: the answer's "result"
};
// The replay's log line for the sensor `mac`.
std::string replay_log(ReplayEvent event, std::string_view mac, std::string_view detail = {});

// The answer of a replay that ran to its end, and its lines.
struct ReplayEnd {
  ReplayAnswer answer;
  std::optional<std::string> failure_log;  // a recording that ends up failing, logged as an error
  std::string finished_log;                // always, at the end
};
// `failure`: the answer of a replay whose reading failed (already logged), none when it read to its end or a stop.
ReplayEnd replay_end(std::string_view mac, const std::optional<std::string>& failure, const ReplayTally& tally,
                     const ReplayDelivery& delivery = {});

}  // namespace sensor::core::worker
