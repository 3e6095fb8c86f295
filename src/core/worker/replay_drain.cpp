#include "core/worker/replay_drain.hpp"

#include <limits>

#include "core/seconds_text.hpp"

namespace sensor::core::worker {

// No bound on the whole: what is left to hand on is finite once the reading ended, and each step of it moves.
ReplayDrain::ReplayDrain(double began, double quiet_seconds)
    : bound_(began, quiet_seconds, std::numeric_limits<double>::infinity()) {}

ReplayDrain::Verdict ReplayDrain::look(const Look& seen) {
  if (seen.stop_requested) return Verdict::Stopped;
  if (seen.drained) return Verdict::Drained;
  // The first look sets the marks; each change after it is progress seen now.
  if (intake_progress_ && *intake_progress_ != seen.intake_progress) bound_.moved(seen.now);
  if (records_ && *records_ != seen.records) bound_.moved(seen.now);
  intake_progress_ = seen.intake_progress;
  records_ = seen.records;
  return bound_.over(seen.now) ? Verdict::GaveUp : Verdict::Wait;
}

std::string replay_drain_dropped_line(std::string_view mac, std::uint64_t dropped, double quiet) {
  return "Replay " + std::string(mac) + " dropped " + std::to_string(dropped) +
         " records of its tail: nothing moved for " + seconds_text(quiet) + " s";
}

std::string replay_drain_cut_line(std::string_view mac, std::size_t left, double waited) {
  return "Replay " + std::string(mac) + " ends without its tail: the intake had not handed on what was fed after " +
         seconds_text(waited) + " s (" + std::to_string(left) + " raw items still queued)";
}

}  // namespace sensor::core::worker
