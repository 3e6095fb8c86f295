// The end of a replay that read its recording: its context is closed only
// once the intake has handed on every payload fed, for a recording's tail is
// as much the replay's as its start. A loaded machine decodes late, and an
// application that reads its records late holds the data loop back at the
// records lane: the wait goes on as long as either moves, ends once both stood
// still for the quiet bound, and lasts the whole bound at most. A stop cuts it
// short.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/progress_bound.hpp"

namespace sensor::core::worker {

// How long a replay's end waits with neither the intake nor its records moving.
inline constexpr std::chrono::seconds kReplayDrainQuiet{3};

class ReplayDrain {
 public:
  enum class Verdict {
    Wait,     // look again after kReplayDrainPoll
    Drained,  // every payload fed was handed on
    Stopped,  // a stop cut the wait short
    GaveUp,   // nothing moved for the quiet bound, or the whole bound passed
  };

  // What one look sees. Only the changes of the two marks count: their values may be on any clock.
  struct Look {
    bool stop_requested = false;
    bool drained = false;        // the intake acknowledged the drain asked at the start
    double intake_progress = 0;  // the intake's last progress mark
    std::uint64_t records = 0;   // the records the replay's data loop has sent
    double now = 0;              // seconds, on the caller's steady clock
  };

  ReplayDrain(double began, double whole_seconds);

  Verdict look(const Look& seen);
  // How long it has waited by `now`.
  double waited(double now) const { return bound_.waited(now); }

 private:
  ProgressBound bound_;
  std::optional<double> intake_progress_;
  std::optional<std::uint64_t> records_;
};

// The warning of an end that gave up with `left` payloads still queued after `waited` seconds.
std::string replay_drain_cut_line(std::string_view mac, std::size_t left, double waited);

}  // namespace sensor::core::worker
