/*
 * Checks ProgressBound, which is built from a start time, a quiet bound and a whole bound.
 * over(now) becomes true once the quiet bound has passed since the latest progress given to
 * moved(), or once the whole bound has passed since the start. waited() reports the time since the
 * start.
 */
#include "core/progress_bound.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using sensor::core::ProgressBound;

// One look at the bound: the time, the progress passed to moved() just before asking, and what
// over() must return then.
struct Look {
  double now;
  double moved;  // the latest progress seen at this look
  bool over;
};

struct Case {
  const char* what;
  std::vector<Look> looks;
};

TEST(ProgressBound, GoesOnWhileTheWorkMovesWithinItsWholeBound) {
  // Quiet 3 s, whole 6 s, from 10.
  const Case cases[] = {
      {"work that never moves ends it after the quiet bound", {{12.9, 0.0, false}, {13.0, 0.0, true}}},
      {"progress before the wait began counts from its start", {{12.9, 9.0, false}, {13.0, 9.0, true}}},
      {"each move gives it the quiet bound again", {{12.0, 11.5, false}, {14.4, 11.5, false}, {14.5, 11.5, true}}},
      {"work that keeps moving ends at the whole bound",
       {{12.0, 12.0, false}, {14.0, 14.0, false}, {15.9, 15.5, false}, {16.0, 15.9, true}}},
      {"a clock set back counts from there", {{4.0, 0.0, false}, {6.9, 0.0, false}, {7.0, 0.0, true}}},
  };
  // Every case starts at 10 with a quiet bound of 3 s and a whole bound of 6 s. A move at 11.5
  // pushes the quiet end to 14.5, while the whole end stays at 16. A look at 4.0, earlier than the
  // start, counts from 4.0 instead, so 7.0 is over.
  for (const Case& c : cases) {
    ProgressBound bound(10.0, 3.0, 6.0);
    for (const Look& look : c.looks) {
      bound.moved(look.moved);
      EXPECT_EQ(bound.over(look.now), look.over) << c.what << ", at " << look.now;
    }
  }
}

// waited is now minus the start: 13.5 - 10 = 3.5.
TEST(ProgressBound, SaysHowLongItWaited) {
  ProgressBound bound(10.0, 3.0, 6.0);
  EXPECT_DOUBLE_EQ(bound.waited(13.5), 3.5);
}

}  // namespace
