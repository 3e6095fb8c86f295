// The end of a replay: it waits for the intake to hand on every payload fed
// as long as the intake or the records it sends move, however long that takes,
// gives up once both stood still for the quiet bound, and a stop cuts it short.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/worker/replay_drain.hpp"

namespace {

using namespace sensor::core::worker;
using Verdict = ReplayDrain::Verdict;
using Look = ReplayDrain::Look;

constexpr double kBegan = 100.0;
constexpr double kQuiet = 3.0;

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
  };
  for (const Case& c : cases) {
    ReplayDrain drain(kBegan, kQuiet);
    std::vector<Verdict> verdicts;
    for (const Look& look : c.looks) verdicts.push_back(drain.look(look));
    EXPECT_EQ(verdicts, c.verdicts) << c.name;
  }
}

// A slow callback's tail takes far longer than the quiet bound, but moves all the while.
TEST(ReplayDrain, WaitsForATailThatMovesHoweverLongItTakes) {
  ReplayDrain drain(kBegan, kQuiet);
  for (int i = 0; i <= 1000; ++i) EXPECT_EQ(drain.look(at(2.0 * i, 0, i)), Verdict::Wait) << i;
  EXPECT_EQ(drain.look(at(2002.9, 0, 1000)), Verdict::Wait);
  EXPECT_EQ(drain.look(at(2003.0, 0, 1000)), Verdict::GaveUp);
}

TEST(ReplayDrain, TheWarningsSayWhatWasDroppedOrLeft) {
  ReplayDrain drain(kBegan, kQuiet);
  EXPECT_DOUBLE_EQ(drain.waited(kBegan + 3.25), 3.25);
  EXPECT_EQ(replay_drain_dropped_line("AA:BB", 4638, 30.0),
            "Replay AA:BB dropped 4638 records of its tail: nothing moved for 30.0 s");
  EXPECT_EQ(replay_drain_cut_line("AA:BB", 12, 3.25),
            "Replay AA:BB ends without its tail: the intake had not handed on what was fed after 3.2 s "
            "(12 raw items still queued)");
}

}  // namespace
