// The decisions of a recording's replay that need no Python: when a payload
// is due under real-time pacing, when the reading hands the loop back, and
// the text of the replay's answer.
//
// Pacing runs against a schedule rather than sleeping each gap: a payload is
// due its recorded gap (at most a cap) after the previous payload's due time,
// so the lateness of one wake-up never adds up over a long replay. A stamp at
// or below the previous one is due with it and becomes the new base. Time
// spent paused moves the rest of the schedule on. A replay held up for longer
// than the cap (a full queue, a stalled machine) starts a new schedule from
// now instead of rushing through what it missed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace sensor::core::worker {

class ReplayPacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReplayPacer(Clock::duration cap) : cap_(cap) {}

  // When the payload stamped `ts_ms` is due; the first payload is due at `now`.
  Clock::time_point due(std::uint64_t ts_ms, Clock::time_point now);
  // A pause of `length` moves every due time still to come.
  void paused(Clock::duration length) {
    if (last_due_) *last_due_ += length;
  }

 private:
  Clock::duration cap_;
  std::optional<std::uint64_t> last_ts_;
  std::optional<Clock::time_point> last_due_;
};

// The reading yields to its loop after `records` records or `interval`,
// whichever comes first, so that no recording can hold the loop.
class YieldBudget {
 public:
  using Clock = std::chrono::steady_clock;

  YieldBudget(std::size_t records, Clock::duration interval, Clock::time_point now)
      : records_(records), interval_(interval), since_(now) {}

  // Counts one record; true when the reading must yield now (the budget then starts again).
  bool spend(Clock::time_point now);

 private:
  std::size_t records_;
  Clock::duration interval_;
  Clock::time_point since_;
  std::size_t spent_ = 0;
};

struct ReplayTally {
  std::uint64_t processed = 0;  // DATA payloads fed
  std::uint64_t skipped = 0;    // DATA payloads not fed: before any configuration, or outside a marked stream
  bool config_seen = false;
  bool stopped = false;  // the reading ended on a stop request
};

struct ReplayAnswer {
  bool success;
  std::string result;
};

// The answer of a replay that read its recording to the end or to a stop. `unfit`: why no package of a configured
// data type fitted the configuration, if none did; such a replay delivered wrong samples or none, and fails. A
// recording too short for a record is no fault.
ReplayAnswer replay_answer(const ReplayTally& tally, const std::optional<std::string>& unfit = std::nullopt);

// How a recording's path was found before reading.
enum class RecordingFile {
  Regular,     // opened: `fd` is the caller's
  NotRegular,  // a FIFO, a directory, a device, a socket: refused unopened
  Failed,      // stat or open failed: `error` is the errno
};

struct OpenedRecording {
  RecordingFile kind = RecordingFile::Failed;
  int fd = -1;
  int error = 0;
};

// Opens `path` for reading only when it is a regular file. The type is checked
// before opening, so a FIFO never blocks the caller, and again on the opened
// descriptor, so a file swapped in between is refused too. Never blocks on a
// special file.
OpenedRecording open_regular_recording(const char* path);

}  // namespace sensor::core::worker
