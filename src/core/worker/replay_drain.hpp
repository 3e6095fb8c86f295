// The end of a replay that read its recording: its context is closed only
// once the intake has handed on every payload fed, for a recording's tail is
// as much the replay's as its start. A loaded machine decodes late, and a data
// callback slower than the replay holds the data loop back at the records
// lane: the wait goes on as long as either moves, however long that takes (a
// replay call whose own time-out passes closes its stream, and the profile
// then drops the rest as it comes, so it moves again), and gives up once both
// stood still for the quiet bound. What is queued then is dropped, each record
// counted, so that the answer says how many the application lost. A stop cuts
// the wait short.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/progress_bound.hpp"

namespace sensor::core::worker {

class ReplayDrain {
 public:
  enum class Verdict {
    Wait,     // look again after kReplayDrainPoll
    Drained,  // every payload fed was handed on
    Stopped,  // a stop cut the wait short
    GaveUp,   // nothing moved for the quiet bound
  };

  // What one look sees. Only the changes of the two marks count: their values may be on any clock.
  struct Look {
    bool stop_requested = false;
    bool drained = false;        // the intake acknowledged the drain asked at the start
    double intake_progress = 0;  // the intake's last progress mark
    std::uint64_t records = 0;   // the records the replay's data loop has sent or dropped
    double now = 0;              // seconds, on the caller's steady clock
  };

  ReplayDrain(double began, double quiet_seconds);

  Verdict look(const Look& seen);
  // How long it has waited by `now`.
  double waited(double now) const { return bound_.waited(now); }

 private:
  ProgressBound bound_;
  std::optional<double> intake_progress_;
  std::optional<std::uint64_t> records_;
};

// The warning of an end that dropped `dropped` records of its tail once nothing had moved for `quiet` seconds.
std::string replay_drain_dropped_line(std::string_view mac, std::uint64_t dropped, double quiet);
// The warning of an end that gave up even on dropping, with `left` payloads still queued after `waited` seconds.
std::string replay_drain_cut_line(std::string_view mac, std::size_t left, double waited);

}  // namespace sensor::core::worker
