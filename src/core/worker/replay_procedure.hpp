// A replay as the worker runs it around its reading loop: the refusals before
// anything is built, in their order, the set-up, and the end. Nothing is built
// for a replay that is refused; a replay that got its context always ends it
// (its context, its data loop) before it answers and gives up its control
// last, so that the sensor counts as replaying until the answer is out; a
// cut-off (a cancellation or an interrupt) goes on once that end is done,
// unanswered. A replay that fails part way hands on the records of what it
// fed before the failure first, as its end would: the same share every run.
#pragma once

#include <cstddef>
#include <vector>

#include "core/worker/replay_feed.hpp"
#include "core/worker/replay_pacing.hpp"

namespace sensor::core::worker {

// How a step that can fail ended.
enum class ReplayOutcome {
  Done,
  Failed,  // an ordinary failure: logged where it was caught, its text kept for the answer
  CutOff,  // a cancellation or an interrupt
};

// One step, for the module to carry out.
struct ReplayStep {
  enum class Kind {
    CheckRunning,    // whether the sensor has a replay running: tell checked()
    CheckStreaming,  // whether the sensor's live stream runs: tell checked()
    OpenFile,        // the recording opened, a regular file only: tell opened()
    MakeContext,     // the raw queue and a data context of the replay's own: tell made()
    Register,        // its control in the replay controls
    Run,             // the start's log line, the reading to its end, the file closed, the drain: tell ran()
    HandOn,          // after a failed run, the drain of what was fed before the failure: tell ran()
    Finish,          // the context and the data loop ended; `cancel`: its task cancelled
    PassOn,          // the control released, and the cut-off held goes on
    Refuse,          // the failed answer of `refusal`; `log_error`: its text logged as the replay's failure
    Answer,          // the end's lines and answer, from the tally and the failure's answer, if any; then the
                     // control released
    Done,
  };
  Kind kind = Kind::Done;
  ReplayRefusal refusal{};
  bool log_error = false;
  bool cancel = false;
};

// The module asks next(), carries the step out, tells the outcome of a step
// that asks for one, and asks again.
class ReplayProcedure {
 public:
  ReplayProcedure();

  ReplayStep next();
  void checked(bool holds);
  void opened(RecordingFile file);
  void made(bool made);
  void ran(ReplayOutcome outcome);

 private:
  void then(ReplayStep step) { steps_.push_back(step); }
  void refuse(ReplayRefusal refusal, bool log_error = false);

  std::vector<ReplayStep> steps_;
  std::size_t at_ = 0;                               // the next step to hand out
  ReplayStep::Kind asked_ = ReplayStep::Kind::Done;  // the step handed out last
};

}  // namespace sensor::core::worker
