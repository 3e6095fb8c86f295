// The bound of a wait for work that another thread does at its own pace (a
// stop's wait for the intake's tail, or for its records to reach the
// application): a loaded machine does the work late, so the wait goes on as
// long as the work moves, ends once it stood still for `quiet`, and lasts
// `whole` at most. Times are seconds on the caller's clock; a clock set back
// counts from there.
#pragma once

#include <algorithm>

namespace sensor::core {

class ProgressBound {
 public:
  ProgressBound(double began, double quiet, double whole)
      : began_(began), moved_(began), quiet_(quiet), whole_(whole) {}

  // The work moved at `when` (a time before the wait began counts as its start).
  void moved(double when) { moved_ = std::max(moved_, when); }

  // Whether the wait is over at `now`.
  bool over(double now) {
    if (now < began_) began_ = moved_ = now;
    return now - moved_ >= quiet_ || now - began_ >= whole_;
  }

  // How long it has waited by `now`.
  double waited(double now) const { return now - began_; }

 private:
  double began_;
  double moved_;
  double quiet_;
  double whole_;
};

}  // namespace sensor::core
