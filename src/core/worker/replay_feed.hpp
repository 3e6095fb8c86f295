// A recording's records as a replay takes them, apart from the worker's
// queues and loops: which record configures the replay, which payload is fed
// and which is skipped, when a payload is due, when the reading hands its loop
// back, and the tally and texts of its answer.
//
// DATA payloads before the first CONFIG record cannot be decoded: they are
// skipped and counted. A payload is counted once it was fed; one that a stop
// cut short is not.
//
// A recording that marks its streams (STREAM records, core/recording/
// stream_mark.hpp) is replayed as its live run decoded it: a DATA payload
// outside a stream is skipped and counted, each stream starts as a live start
// clears, with the switches its live decoder was told where the start holds
// them, and hands on no more records than its stop says the live one did (read
// ahead when it starts). A recording without them is one stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
    End,          // the recording's end, or a record cut short
    Error,        // the source failed: error() says why
    Config,       // a CONFIG record: applied, then config_applied() when it took
    Data,         // a DATA payload in force: fed, then fed()
    StreamStart,  // a stream starts with `switches`, handing on at most `budget` records
    StreamStop,   // the stream stops once what was fed is handed on
    Refused,      // a STREAM record that holds no mark: refusal() says why
    Skip,         // nothing to do: a payload outside a stream or before any configuration, another record
  };

  struct Step {
    Kind kind = Kind::End;
    std::span<const std::uint8_t> payload{};  // valid until the next call of next()
    std::uint64_t ts_ms = 0;
    bool yield = false;                       // the loop is handed back before this record is acted on
    std::optional<std::uint64_t> budget{};    // StreamStart's: none hands on every record
    std::optional<std::uint16_t> switches{};  // StreamStart's: none when its mark holds none
  };

  // The records that the live stream starting at a position of the recording
  // handed on, read ahead of the replay (recorded_stream_budget).
  using BudgetLookup = std::function<std::optional<std::uint64_t>(std::uint64_t position)>;

  ReplayFeed(recording::RecordReader& reader, Clock::time_point now, BudgetLookup budget_lookup = {});

  // The next record and what it asks for.
  Step next(Clock::time_point now);
  int error() const { return reader_.error(); }

  // When the DATA payload of `step` is due under real-time pacing.
  Clock::time_point due(const Step& step, Clock::time_point now) { return pacer_.due(step.ts_ms, now); }
  // A pause of `length` moves every due time still to come.
  void paused(Clock::duration length) { pacer_.paused(length); }

  void config_applied() { tally_.config_seen = true; }
  bool config_seen() const { return tally_.config_seen; }
  // Whether a configuration applied now leaves the stream off: the recording marks its streams, and none runs.
  bool outside_stream() const { return marked_ && !streaming_; }
  const std::string& refusal() const { return refusal_; }
  void fed() { ++tally_.processed; }
  // The reading ended; `stopped`: on a stop request.
  void ended(bool stopped) { tally_.stopped = stopped; }
  const ReplayTally& tally() const { return tally_; }

 private:
  Step stream_step(Step step);

  recording::RecordReader& reader_;
  BudgetLookup budget_lookup_;
  recording::Record record_;
  YieldBudget budget_;
  ReplayPacer pacer_;
  ReplayTally tally_;
  bool marked_ = false;     // the recording marks its streams
  bool streaming_ = false;  // within a marked stream
  std::string refusal_;
};

// The records that the stream whose start `ahead` has just passed handed on
// live: its stop's count, or none (no bound) when the recording ends, is cut
// or damaged there, or holds another start or an unreadable mark first.
std::optional<std::uint64_t> recorded_stream_budget(recording::RecordReader& ahead);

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
// The failure of a replay whose STREAM record holds no mark, as `why` says.
std::string replay_stream_refusal(std::string_view why);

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
                     const std::optional<std::string>& unfit = std::nullopt);

}  // namespace sensor::core::worker
