// How the proxy ends its worker process, every wait bounded: "terminate" is
// put while the worker runs and the worker is given time to end on its own;
// one that does not is ended by force, and one that outlives that is killed.
// A worker that has ended is only reaped. Each step is chosen from whether the
// worker is still alive after the one before. Once hurried (Ctrl-C), the
// worker gets only a moment to end on its own and after its forced end.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sensor::core::proxy {

// A wait of a shutdown on the worker (its answers, its end) that has lasted
// this long says, once per shutdown, what it waits for and how long it may
// take: true whether the worker is stuck or a busy machine slows it.
inline constexpr std::chrono::seconds kSlowWaitNoticeAfter{1};
// That notice: the worker is waited for to release `sensors` and end (none: only to end), at most `seconds` more.
std::string worker_wait_notice(std::size_t sensors, double seconds);

class WorkerEnd {
 public:
  static constexpr double kTerminatePutSeconds = 2.0;  // the "terminate" command's put
  static constexpr double kJoinSeconds = 5.0;          // after "terminate"
  static constexpr double kForcedJoinSeconds = 2.0;    // after the forced end, and after the kill
  static constexpr double kHurriedJoinSeconds = 0.5;   // hurried: after "terminate", and after the forced end
  // The longest an end takes, the put of "terminate" included.
  static constexpr double kLongestSeconds = kTerminatePutSeconds + kJoinSeconds + 2 * kForcedJoinSeconds;

  enum class Action {
    Wait,       // "terminate" was put: join it while it ends on its own
    Reap,       // it has ended: join it without waiting
    Terminate,  // end it by force
    Kill,
  };
  struct Step {
    Action action;
    double join_seconds;       // the join that follows the action
    std::string_view warning;  // said on stderr and logged before the action; empty for none
  };

  // `asked`: "terminate" was put.
  explicit WorkerEnd(bool asked) : asked_(asked) {}

  // The next step, given whether the worker is alive now; none once it is over.
  std::optional<Step> next(bool alive);

  // The steps from now on are the hurried ones. The join under way is the caller's to cut.
  void hurry() { hurried_ = true; }
  bool hurried() const { return hurried_; }

  // The longest the steps after the one under way may take.
  double longest_after() const;

 private:
  enum class Stage { First, Waited, Forced, Done };

  double wait_seconds() const { return hurried_ ? kHurriedJoinSeconds : kJoinSeconds; }
  double forced_seconds() const { return hurried_ ? kHurriedJoinSeconds : kForcedJoinSeconds; }
  // Hurried, the forced end is what was asked for, not news.
  std::string_view forced_warning(std::string_view warning) const { return hurried_ ? std::string_view() : warning; }

  bool asked_;
  bool hurried_ = false;
  Stage stage_ = Stage::First;
};

}  // namespace sensor::core::proxy
