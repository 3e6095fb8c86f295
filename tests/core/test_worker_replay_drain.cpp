// The end of a replay: it waits for the intake to hand on every payload fed
// as long as the intake or the records it sends move, gives up once both stood
// still for the quiet bound or the whole bound passed, and a stop cuts it short.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/worker/replay_drain.hpp"

namespace {

using namespace sensor::core::worker;
using Verdict = ReplayDrain::Verdict;
using Look = ReplayDrain::Look;

constexpr double kBegan = 100.0;
constexpr double kWhole = 10.0;

struct Case {
  const char* name;
  std::vector<Look> looks;
  std::vector<Verdict> verdicts;  // one per look
};

// A look at `at` seconds after the start with the marks given.
Look at(double at, double progress, std::uint64_t records, bool drained = false, bool stop = false) {
  return {
      .stop_requested = stop, .drained = drained, .intake_progress = progress, .records = records, .now = kBegan + at};
}

TEST(ReplayDrain, WaitsWhileTheTailMovesAndNoLonger) {
  constexpr auto W = Verdict::Wait;
  const std::vector<Case> cases = {
      {"handed on at once", {at(0, 5, 0, true)}, {Verdict::Drained}},
      {"a stop wins", {at(0, 5, 0, true, true)}, {Verdict::Stopped}},
      {"a stop while waiting", {at(0, 5, 0), at(1, 5, 0, false, true)}, {W, Verdict::Stopped}},
      // The marks of the first look are where it starts, not progress.
      {"nothing moves", {at(0, 5, 7), at(2.9, 5, 7), at(3.0, 5, 7)}, {W, W, Verdict::GaveUp}},
      {"records go out",
       {at(0, 5, 7), at(2.5, 5, 8), at(5.0, 5, 9), at(7.9, 5, 9), at(8.0, 5, 9, true)},
       {W, W, W, W, Verdict::Drained}},
      {"the intake takes", {at(0, 5, 7), at(2.5, 6, 7), at(5.4, 6, 7), at(5.5, 6, 7)}, {W, W, W, Verdict::GaveUp}},
      // An intake mark on another clock, even one set back, counts by its change.
      {"a mark set back", {at(0, 5, 7), at(2.5, 1, 7), at(5.4, 1, 7)}, {W, W, W}},
      {"moving, up to the whole bound",
       {at(0, 0, 0), at(2, 0, 1), at(4, 0, 2), at(6, 0, 3), at(8, 0, 4), at(10, 0, 5)},
       {W, W, W, W, W, Verdict::GaveUp}},
  };
  for (const Case& c : cases) {
    ReplayDrain drain(kBegan, kWhole);
    std::vector<Verdict> verdicts;
    for (const Look& look : c.looks) verdicts.push_back(drain.look(look));
    EXPECT_EQ(verdicts, c.verdicts) << c.name;
  }
}

TEST(ReplayDrain, TheWarningSaysWhatWasLeft) {
  ReplayDrain drain(kBegan, kWhole);
  EXPECT_DOUBLE_EQ(drain.waited(kBegan + 3.25), 3.25);
  EXPECT_EQ(replay_drain_cut_line("AA:BB", 12, 3.25),
            "Replay AA:BB ends without its tail: the intake had not handed on what was fed after 3.2 s "
            "(12 raw items still queued)");
}

}  // namespace
