/*
 * Queues a replay's steps as outcomes arrive: the constructor queues the first check, next() hands
 * the steps out in order and notes the kind it handed out, and each report (checked, opened, made,
 * ran) appends what follows from it. A refusal appends one Refuse step with nothing after it.
 */
#include "core/worker/replay_procedure.hpp"

namespace sensor::core::worker {

using ReplayKind = ReplayStep::Kind;

ReplayProcedure::ReplayProcedure() { then({.kind = ReplayKind::CheckRunning}); }

ReplayStep ReplayProcedure::next() {
  // Past the queue's end, a default step of kind Done comes back on every call, and at_ stays
  // where it is.
  const ReplayStep step = at_ == steps_.size() ? ReplayStep{} : steps_[at_++];
  asked_ = step.kind;
  return step;
}

void ReplayProcedure::refuse(ReplayRefusal refusal, bool log_error) {
  then({.kind = ReplayKind::Refuse, .refusal = refusal, .log_error = log_error});
}

void ReplayProcedure::checked(bool holds) {
  // One method serves both checks, and asked_ tells which one was answered. So checked() must
  // follow the next() that handed out that check.
  const bool running = asked_ == ReplayKind::CheckRunning;
  if (holds) {
    refuse(running ? ReplayRefusal::AlreadyRunning : ReplayRefusal::Streaming);
  } else {
    then({.kind = running ? ReplayKind::CheckStreaming : ReplayKind::OpenFile});
  }
}

void ReplayProcedure::opened(RecordingFile file) {
  switch (file) {
    case RecordingFile::Regular: then({.kind = ReplayKind::MakeContext}); break;
    case RecordingFile::NotRegular: refuse(ReplayRefusal::NotRegular, true); break;
    case RecordingFile::Failed: refuse(ReplayRefusal::Failed); break;
  }
}

void ReplayProcedure::made(bool made) {
  if (!made) {
    refuse(ReplayRefusal::Failed);
    return;
  }
  then({.kind = ReplayKind::Register});
  then({.kind = ReplayKind::Run});
}

void ReplayProcedure::ran(ReplayOutcome outcome) {
  // A failed Run first queues HandOn. HandOn's own report then has asked_ set to HandOn, so the
  // same outcome falls through to Finish and Answer.
  if (outcome == ReplayOutcome::Failed && asked_ == ReplayKind::Run) {
    then({.kind = ReplayKind::HandOn});
    return;
  }
  const bool cut_off = outcome == ReplayOutcome::CutOff;
  then({.kind = ReplayKind::Finish, .cancel = cut_off});
  then({.kind = cut_off ? ReplayKind::PassOn : ReplayKind::Answer});
}

}  // namespace sensor::core::worker
