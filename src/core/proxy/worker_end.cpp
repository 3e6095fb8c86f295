/*
 * Builds the notice shown while a worker shutdown is slow, and runs WorkerEnd's steps from First
 * through Waited and Forced to Done. Each call to next reads the current stage and sets the one
 * that follows. longest_after adds up the join times still ahead of the current stage, using the
 * shorter hurried times once hurry has been called.
 */
#include "core/proxy/worker_end.hpp"

#include <algorithm>
#include <cmath>

namespace sensor::core::proxy {

std::string worker_wait_notice(std::size_t sensors, double seconds) {
  // Negative seconds count as 0 and fractions round up, so 4.2 is shown as 5 and the notice never
  // understates the wait.
  const auto whole_seconds = static_cast<long long>(std::ceil(std::max(seconds, 0.0)));
  std::string what = "end";
  if (sensors > 0) {
    what = "release " + std::to_string(sensors) + (sensors == 1 ? " sensor" : " sensors") + " and end";
  }
  return "Waiting up to " + std::to_string(whole_seconds) + " s for the BLE worker process to " + what;
}

std::optional<WorkerEnd::Step> WorkerEnd::next(bool alive) {
  const Stage stage = stage_;
  // Done is the default, so any branch that sets no later stage ends the sequence.
  stage_ = Stage::Done;
  if (!alive) {
    // Only a worker already dead at the first step is reaped; a dead worker at any later stage
    // gives no further step.
    if (stage == Stage::First) return Step{Action::Reap, 0.0, {}};
    return std::nullopt;
  }
  switch (stage) {
    case Stage::First:
      // When "terminate" was put, the worker first gets time to end on its own; otherwise it is
      // ended by force at once.
      if (asked_) {
        stage_ = Stage::Waited;
        return Step{Action::Wait, wait_seconds(), {}};
      }
      stage_ = Stage::Forced;
      return Step{Action::Terminate, forced_seconds(),
                  forced_warning("The worker could not be asked to terminate: ending it by force")};
    case Stage::Waited:
      stage_ = Stage::Forced;
      return Step{Action::Terminate, forced_seconds(),
                  forced_warning("The worker did not end after terminate: ending it by force")};
    // The kill's join is the full forced time, hurried or not.
    case Stage::Forced: return Step{Action::Kill, kForcedJoinSeconds, "The worker outlived its forced end: killing it"};
    case Stage::Done: return std::nullopt;
  }
  return std::nullopt;
}

double WorkerEnd::longest_after() const {
  switch (stage_) {
    // Example: asked and not hurried, 5 + 2 + 2 = 9 s; asked and hurried, 0.5 + 0.5 + 2 = 3 s.
    // Unlike kLongestSeconds, the put of "terminate" is not counted.
    case Stage::First: return (asked_ ? wait_seconds() : 0.0) + forced_seconds() + kForcedJoinSeconds;
    case Stage::Waited: return forced_seconds() + kForcedJoinSeconds;
    case Stage::Forced: return kForcedJoinSeconds;
    case Stage::Done: return 0.0;
  }
  return 0.0;
}

}  // namespace sensor::core::proxy
