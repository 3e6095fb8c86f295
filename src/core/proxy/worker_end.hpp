// How the proxy ends its worker process, every wait bounded: "terminate" is
// put while the worker runs and the worker is given time to end on its own;
// one that does not is ended by force, and one that outlives that is killed.
// A worker that has ended is only reaped. Each step is chosen from whether the
// worker is still alive after the one before.
#pragma once

#include <optional>
#include <string_view>

namespace sensor::core::proxy {

class WorkerEnd {
 public:
  static constexpr double kTerminatePutSeconds = 2.0;  // the "terminate" command's put
  static constexpr double kJoinSeconds = 5.0;          // after "terminate"
  static constexpr double kForcedJoinSeconds = 2.0;    // after the forced end, and after the kill

  enum class Action {
    Reap,       // it has ended: join it without waiting
    Terminate,  // end it by force
    Kill,
  };
  struct Step {
    Action action;
    double join_seconds;       // the join that follows the action
    std::string_view warning;  // logged before the action; empty for none
  };

  // `asked`: "terminate" was put, and the worker is to be joined for kJoinSeconds before the first step.
  explicit WorkerEnd(bool asked) : asked_(asked) {}
  bool asked() const { return asked_; }

  // The next step, given whether the worker is alive now; none once it is over.
  std::optional<Step> next(bool alive);

 private:
  enum class Stage { First, Forced, Done };

  bool asked_;
  Stage stage_ = Stage::First;
};

}  // namespace sensor::core::proxy
