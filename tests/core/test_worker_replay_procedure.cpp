// A replay around its reading loop: the refusals before anything is built, in
// their order, and the end that every replay with a context takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/worker/replay_procedure.hpp"

namespace {

using namespace sensor::core::worker;
using Kind = ReplayStep::Kind;

// What the module tells the procedure, for the steps that ask.
struct Told {
  bool running = false;
  bool streaming = false;
  RecordingFile file = RecordingFile::Regular;
  bool made = true;
  ReplayOutcome ran = ReplayOutcome::Done;
  ReplayOutcome handed_on = ReplayOutcome::Failed;  // the drain after a failed run
};

std::string shown(const ReplayStep& step) {
  switch (step.kind) {
    case Kind::CheckRunning: return "CheckRunning";
    case Kind::CheckStreaming: return "CheckStreaming";
    case Kind::OpenFile: return "OpenFile";
    case Kind::MakeContext: return "MakeContext";
    case Kind::Register: return "Register";
    case Kind::Run: return "Run";
    case Kind::HandOn: return "HandOn";
    case Kind::Finish: return step.cancel ? "Finish cancel" : "Finish";
    case Kind::PassOn: return "PassOn";
    case Kind::Refuse: return replay_refusal(step.refusal, "d") + (step.log_error ? " logged" : "");
    case Kind::Answer: return "Answer";
    case Kind::Done: return "Done";
  }
  return "?";
}

// The steps handed out until Done, the module telling what `told` says.
std::vector<std::string> steps(const Told& told) {
  ReplayProcedure procedure;
  std::vector<std::string> seen;
  for (int guard = 0; guard < 32; ++guard) {
    const ReplayStep step = procedure.next();
    seen.push_back(shown(step));
    switch (step.kind) {
      case Kind::CheckRunning: procedure.checked(told.running); break;
      case Kind::CheckStreaming: procedure.checked(told.streaming); break;
      case Kind::OpenFile: procedure.opened(told.file); break;
      case Kind::MakeContext: procedure.made(told.made); break;
      case Kind::Run: procedure.ran(told.ran); break;
      case Kind::HandOn: procedure.ran(told.handed_on); break;
      case Kind::Done: return seen;
      default: break;
    }
  }
  ADD_FAILURE() << "no end";
  return seen;
}

using Steps = std::vector<std::string>;

TEST(WorkerReplayProcedure, EachRefusalComesBeforeAnythingLaterIsBuilt) {
  const std::string running = replay_refusal(ReplayRefusal::AlreadyRunning, "d");
  const std::string streaming = replay_refusal(ReplayRefusal::Streaming, "d");
  const std::string not_regular = replay_refusal(ReplayRefusal::NotRegular, "d") + " logged";
  const std::string failed = replay_refusal(ReplayRefusal::Failed, "d");
  struct Case {
    const char* name;
    Told told;
    Steps expected;
  } cases[] = {
      {"running", {.running = true, .streaming = true}, {"CheckRunning", running, "Done"}},
      {"streaming", {.streaming = true}, {"CheckRunning", "CheckStreaming", streaming, "Done"}},
      {"not regular",
       {.file = RecordingFile::NotRegular},
       {"CheckRunning", "CheckStreaming", "OpenFile", not_regular, "Done"}},
      {"not opened", {.file = RecordingFile::Failed}, {"CheckRunning", "CheckStreaming", "OpenFile", failed, "Done"}},
      {"no context", {.made = false}, {"CheckRunning", "CheckStreaming", "OpenFile", "MakeContext", failed, "Done"}},
  };
  for (const Case& c : cases) EXPECT_EQ(steps(c.told), c.expected) << c.name;
}

// A replay with a context always ends it before it answers; a cut-off cancels the data loop and goes on unanswered.
// A run that failed hands on what it fed first, once, and still answers its failure when that drain fails too.
TEST(WorkerReplayProcedure, EveryReplayWithAContextEndsItBeforeItAnswers) {
  const Steps start{"CheckRunning", "CheckStreaming", "OpenFile", "MakeContext", "Register", "Run"};
  struct Case {
    const char* name;
    ReplayOutcome ran;
    ReplayOutcome handed_on;
    Steps rest;
  } cases[] = {
      {"done", ReplayOutcome::Done, ReplayOutcome::Failed, {"Finish", "Answer", "Done"}},
      {"failed", ReplayOutcome::Failed, ReplayOutcome::Done, {"HandOn", "Finish", "Answer", "Done"}},
      {"failed, its drain too", ReplayOutcome::Failed, ReplayOutcome::Failed, {"HandOn", "Finish", "Answer", "Done"}},
      {"failed, its drain cut off",
       ReplayOutcome::Failed,
       ReplayOutcome::CutOff,
       {"HandOn", "Finish cancel", "PassOn", "Done"}},
      {"cut off", ReplayOutcome::CutOff, ReplayOutcome::Failed, {"Finish cancel", "PassOn", "Done"}},
  };
  for (const Case& c : cases) {
    Steps expected = start;
    expected.insert(expected.end(), c.rest.begin(), c.rest.end());
    EXPECT_EQ(steps({.ran = c.ran, .handed_on = c.handed_on}), expected) << c.name;
  }
}

}  // namespace
