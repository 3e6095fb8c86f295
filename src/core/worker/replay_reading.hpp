// A replay's reading loop apart from its event loop: it says what to do next
// (sleep, apply a configuration, offer a payload to the raw queue, stop) and
// the loop does it and asks again. It holds while paused, paces payloads in
// real time, offers a payload again while the raw queue is full, and ends on
// a stop request or the worker's stop flag, each seen within one slice.
//
// A pause moves the pacing schedule on by its length. A payload counts once
// the raw queue took it and the reading was not ending by then.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include <unistd.h>

#include "core/recording/record_reader.hpp"
#include "core/worker/replay_feed.hpp"

namespace sensor::core::worker {

// What the reading sees of its replay at each step.
struct ReplaySignals {
  bool ending = false;   // a stop request or the worker's stop flag
  bool paused = false;   // the replay is paused
  bool stopped = false;  // a stop request, which the tally reports
};

struct ReplayAction {
  enum class Kind {
    Sleep,        // wait `wait`, then ask again
    Apply,        // apply the CONFIG `payload` (config_applied() on the feed when it took), then ask again
    Offer,        // offer the DATA `payload` to the raw queue, tell offered(), then ask again
    BeginStream,  // end a stream that runs, then start one with `switches` that hands on at most `budget` records
    EndStream,    // end the stream once what was fed is handed on
    Finished,     // the reading ended on a stop or the stop flag; the tally says so
    Ended,        // the recording's end
    Failed,       // the source failed with `error`
    Refused,      // a STREAM record holds no mark: the feed's refusal() says why
  };
  Kind kind = Kind::Ended;
  ReplayFeed::Clock::duration wait{};
  std::span<const std::uint8_t> payload;  // valid until the next call of next()
  int error = 0;
  std::optional<std::uint64_t> budget;
  std::optional<std::uint16_t> switches;  // BeginStream's: none keeps the context's own
};

// A recording opened for a replay and its reader: the descriptor is its own
// and is closed once, with it. `Source` reads the descriptor: an FdSource, or
// one that wraps each read.
template <class Source>
class OpenRecording {
 public:
  explicit OpenRecording(int fd) : fd_(fd), source_(fd), reader_(source_, kReplayReadBuffer) {}
  ~OpenRecording() { ::close(fd_); }
  OpenRecording(const OpenRecording&) = delete;
  OpenRecording& operator=(const OpenRecording&) = delete;

  recording::RecordReader& reader() { return reader_; }
  // The records that the live stream starting at `position` handed on, read
  // ahead without moving the reader.
  std::optional<std::uint64_t> stream_budget_at(std::uint64_t position) const {
    recording::OffsetFdSource source(fd_, position);
    recording::RecordReader ahead(source);
    return recorded_stream_budget(ahead);
  }

 private:
  int fd_;
  Source source_;
  recording::RecordReader reader_;
};

class ReplayReading {
 public:
  using Clock = ReplayFeed::Clock;

  ReplayReading(recording::RecordReader& reader, bool realtime, Clock::time_point now,
                ReplayFeed::BudgetLookup budget_lookup = {});

  ReplayAction next(const ReplaySignals& signals, Clock::time_point now);
  // The raw queue's answer to the last Offer: whether it took the payload.
  void offered(bool taken);

  ReplayFeed& feed() { return feed_; }
  const ReplayFeed& feed() const { return feed_; }

 private:
  enum class State {
    Top,    // before the next record
    Act,    // the record read is acted on (after the loop's yield)
    Pace,   // a DATA payload waits for its due time
    Offer,  // a DATA payload is offered to the raw queue
    Full,   // the raw queue was full: a wait, then the offer again
    Taken,  // the raw queue took the payload
    Hold,   // paused
    Done,   // finished or ended
  };

  ReplayAction finish(const ReplaySignals& signals);
  // Reads the next record: the action that comes before acting on it (its end, a failure, a yield), if any.
  std::optional<ReplayAction> read(Clock::time_point now);
  // The end of a hold of `length`, back in the state it interrupted.
  void resume(Clock::duration length);

  ReplayFeed feed_;
  bool realtime_;
  State state_ = State::Top;
  State held_from_ = State::Top;  // the state a hold interrupted: Top or Pace
  Clock::time_point hold_start_{};
  Clock::time_point due_{};
  ReplayFeed::Step step_;
  ReplayAction done_;
};

}  // namespace sensor::core::worker
