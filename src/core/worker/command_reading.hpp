// The worker's reading of its command lane as a state: what each read leads
// to. Until "terminate" (or a stop, or the parent's end) every get waits for
// the next command, bounded so that the parent is checked between commands;
// after it, gets take only what is already queued, and the first empty one
// ends the reading, so that the commands sent with "terminate" still run and
// the reader never waits past them. A lane whose pipe failed ends it at once,
// and so does one whose writer is gone: the parent's end when the parent has
// ended, a failure otherwise; an item that cannot be read is reported
// (rate-limited by the caller) and the reading goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace sensor::core::worker {

// Commands read and not yet delivered to the main loop; the command lane itself holds 50.
inline constexpr std::size_t kHandedCommands = 64;
// A reader whose hand-over is full looks for a stop this often.
inline constexpr std::chrono::milliseconds kHandOverSlice{100};
// An idle reader, which sleeps until a command, its parent's end or a stop, looks at its lane and its parent at
// least this often all the same.
inline constexpr std::chrono::milliseconds kIdleWaitBound{5000};
// Unreadable commands are reported at most once in this interval.
inline constexpr std::chrono::seconds kUnreadableReportInterval{2};

class CommandReading {
 public:
  enum class Read {
    Command,     // a command other than "terminate"
    Terminate,   // "terminate"
    Empty,       // nothing within the get's wait
    PipeGone,    // the lane's pipe failed
    Ended,       // the lane's writer is gone, and every command it sent was read
    Unreadable,  // one item that cannot be read
  };

  struct Next {
    bool done = false;            // the reading ends
    bool check_parent = false;    // ask whether the parent still runs; parent_gone() if not
    bool report_failure = false;  // the run fails with the lane's failure, unless the parent is gone
    bool report_unreadable = false;
  };

  // Whether the next get takes only what is queued. Any thread.
  bool burst_only() const { return burst_only_.load(); }
  // From now on only what is queued is read. Any thread.
  void stop_after_burst() { burst_only_.store(true); }
  // The parent process ended: as a stop.
  void parent_gone() { stop_after_burst(); }

  // What follows a get that was made when `burst_only` held and came to `read`.
  Next after(Read read, bool burst_only);

 private:
  std::atomic<bool> burst_only_{false};
};

// A command that the worker drops, with a warning: `detail` is the reading's
// failure, or the type of what came instead of a map.
enum class CommandDrop { Unreadable, NotAMap };
std::string command_drop_text(CommandDrop drop, std::string_view detail);

// The run's failure when the command lane cannot be read any more.
std::string queue_failure_text(std::string_view failure);

}  // namespace sensor::core::worker
