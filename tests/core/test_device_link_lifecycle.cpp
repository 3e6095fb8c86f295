// The link's lifecycle: every transition from every phase, the mark of an end
// by this side, and the races between connect, the link's end and many enders.
#include <gtest/gtest.h>

#include <optional>

#include "core/device_link/link_lifecycle.hpp"
#include "racing_threads.hpp"

namespace {

using sensor::core::device_link::LinkLifecycle;
using sensor::core::device_link::LinkPhase;

// The three transitions a test can apply, mapped onto the lifecycle's calls by apply.
enum class Step { ComeUp, Establish, End };

// A lifecycle walked to `phase` through its own transitions.
void walk_to(LinkLifecycle& link, LinkPhase phase) {
  // Idle needs no step, and Ended is reached by end straight from Idle. Up takes come_up, and
  // Established takes come_up then establish. The EXPECT_TRUE calls flag any walk the lifecycle
  // refuses.
  if (phase == LinkPhase::Idle) return;
  if (phase == LinkPhase::Ended) {
    link.end();
    return;
  }
  EXPECT_TRUE(link.come_up());
  if (phase == LinkPhase::Established) {
    EXPECT_TRUE(link.establish());
  }
}

bool apply(LinkLifecycle& link, Step step) {
  switch (step) {
    case Step::ComeUp: return link.come_up();
    case Step::Establish: return link.establish();
    // For End, only whether this call was the first to handle the end counts as the step's result;
    // the report flag is tested separately.
    case Step::End: return link.end().first;
  }
  // Reached only for a value outside the three enumerators.
  return false;
}

struct TransitionCase {
  LinkPhase from;
  Step step;
  bool allowed;
  LinkPhase to;
};

class LinkTransitions : public ::testing::TestWithParam<TransitionCase> {};

TEST_P(LinkTransitions, AllowedOrRefused) {
  const TransitionCase& c = GetParam();
  LinkLifecycle link;
  walk_to(link, c.from);
  EXPECT_EQ(apply(link, c.step), c.allowed);
  EXPECT_EQ(link.phase(), c.to);
  // In every case, up() must agree with the phase: true in Up and Established, false in Idle and
  // Ended.
  EXPECT_EQ(link.up(), c.to == LinkPhase::Up || c.to == LinkPhase::Established);
}

// Twelve cases: each of the four phases crossed with each of the three steps. An allowed step
// moves the phase, and a refused one leaves it where it was.
INSTANTIATE_TEST_SUITE_P(
    EveryPhase, LinkTransitions,
    ::testing::Values(TransitionCase{LinkPhase::Idle, Step::ComeUp, true, LinkPhase::Up},
                      TransitionCase{LinkPhase::Idle, Step::Establish, false, LinkPhase::Idle},
                      TransitionCase{LinkPhase::Idle, Step::End, true, LinkPhase::Ended},
                      TransitionCase{LinkPhase::Up, Step::ComeUp, false, LinkPhase::Up},
                      TransitionCase{LinkPhase::Up, Step::Establish, true, LinkPhase::Established},
                      TransitionCase{LinkPhase::Up, Step::End, true, LinkPhase::Ended},
                      TransitionCase{LinkPhase::Established, Step::ComeUp, false, LinkPhase::Established},
                      TransitionCase{LinkPhase::Established, Step::Establish, false, LinkPhase::Established},
                      TransitionCase{LinkPhase::Established, Step::End, true, LinkPhase::Ended},
                      // An ended link stays ended: connect cannot bring it back up.
                      TransitionCase{LinkPhase::Ended, Step::ComeUp, false, LinkPhase::Ended},
                      TransitionCase{LinkPhase::Ended, Step::Establish, false, LinkPhase::Ended},
                      TransitionCase{LinkPhase::Ended, Step::End, false, LinkPhase::Ended}));

struct ReportCase {
  LinkPhase from;
  bool user_ending;
  bool report;
};

class LinkEndReport : public ::testing::TestWithParam<ReportCase> {};

// Only the loss of an established link that this side did not end reaches the application.
TEST_P(LinkEndReport, OnlyAnUnaskedEndOfAnEstablishedLink) {
  const ReportCase& c = GetParam();
  LinkLifecycle link;
  walk_to(link, c.from);
  // The mark is set before the end, as an end asked for by this side would do.
  if (c.user_ending) link.mark_user_ending();
  const LinkLifecycle::End end = link.end();
  // The first end from any phase, Idle included, is handled.
  EXPECT_TRUE(end.first);
  EXPECT_EQ(end.report, c.report);
  // A second end never reports again, whatever the first one did.
  EXPECT_FALSE(link.end().report);  // handled once
  EXPECT_EQ(link.user_ending(), c.user_ending);
}

// Of the six cases, only an Established link without the mark reports its end.
INSTANTIATE_TEST_SUITE_P(EveryPhase, LinkEndReport,
                         ::testing::Values(ReportCase{LinkPhase::Idle, false, false},
                                           ReportCase{LinkPhase::Idle, true, false},
                                           ReportCase{LinkPhase::Up, false, false},
                                           ReportCase{LinkPhase::Up, true, false},
                                           ReportCase{LinkPhase::Established, false, true},
                                           ReportCase{LinkPhase::Established, true, false}));

TEST(LinkLifecycle, TheMarkOfAnEndBySelfKeepsThePhase) {
  LinkLifecycle link;
  ASSERT_TRUE(link.come_up());
  link.mark_user_ending();
  EXPECT_EQ(link.phase(), LinkPhase::Up);
  EXPECT_TRUE(link.up());
  EXPECT_TRUE(link.establish());  // the mark rides along every transition
  EXPECT_TRUE(link.user_ending());
}

// Rounds per race. Many short rounds give the two threads many chances to interleave differently.
constexpr int kRounds = 2000;

// One fresh lifecycle per round, walked to `from`; thread 0 runs `first`, thread 1 `second`.
template <typename First, typename Second, typename Check>
void race(LinkPhase from, First first, Second second, Check check) {
  // Held in an optional so each round's setup can emplace a fresh lifecycle. The result slots are
  // reused and rewritten by the thread that owns them.
  std::optional<LinkLifecycle> link;
  LinkLifecycle::End ends[2]{};
  bool results[2]{};
  // Two threads run kRounds rounds. Each round runs the setup, then the per-thread body on each
  // thread, then the check.
  sensor::testing::race_rounds(
      2, kRounds,
      [&] {
        link.emplace();
        walk_to(*link, from);
      },
      [&](int thread) {
        // Each thread writes only its own slot of results and ends, so the two never write the
        // same memory.
        if (thread == 0) first(*link, results[0], ends[0]);
        if (thread == 1) second(*link, results[1], ends[1]);
      },
      [&] { check(*link, results, ends); });
}

void come_up(LinkLifecycle& link, bool& result, LinkLifecycle::End&) { result = link.come_up(); }
void establish(LinkLifecycle& link, bool& result, LinkLifecycle::End&) { result = link.establish(); }
void end(LinkLifecycle& link, bool&, LinkLifecycle::End& end) { end = link.end(); }
// Marks before ending, so whichever end wins, the link was already known to be ended by this side.
void end_by_self(LinkLifecycle& link, bool&, LinkLifecycle::End& end) {
  link.mark_user_ending();
  end = link.end();
}

TEST(LinkLifecycleRace, AnEndDuringComeUpLeavesTheLinkEnded) {
  race(LinkPhase::Idle, come_up, end, [](const LinkLifecycle& link, const bool*, const LinkLifecycle::End* ends) {
    // come_up never ends a link, so the end on thread 1 is always the first, and an Up or Idle
    // link does not report.
    EXPECT_TRUE(ends[1].first);
    EXPECT_FALSE(ends[1].report);
    // In either order the link ends up Ended: a come_up after the end is refused, and an end after
    // come_up still ends it.
    EXPECT_EQ(link.phase(), LinkPhase::Ended);
    EXPECT_FALSE(link.up());
  });
}

TEST(LinkLifecycleRace, AnEndDuringEstablishIsReportedByExactlyOneSide) {
  race(LinkPhase::Up, establish, end,
       [](const LinkLifecycle& link, const bool* results, const LinkLifecycle::End* ends) {
         // connect reports it when its establish failed; the end reports it otherwise.
         EXPECT_NE(!results[0], ends[1].report);
         // Whether establish ran before or after the end, the end is applied and the link finishes
         // Ended.
         EXPECT_EQ(link.phase(), LinkPhase::Ended);
       });
}

TEST(LinkLifecycleRace, AnEndBySelfRacingALossIsHandledOnceAndNeverReportedAsOne) {
  race(LinkPhase::Established, end_by_self, end, [](const LinkLifecycle&, const bool*, const LinkLifecycle::End* ends) {
    // Exactly one of the two end calls handles the end; the other finds it already handled.
    EXPECT_NE(ends[0].first, ends[1].first);
    // The end by self never reports, even when it came first on an established link.
    EXPECT_FALSE(ends[0].report);
    // The loss is reported only when it was handled before this side asked for the end.
    EXPECT_TRUE(!ends[1].report || ends[1].first);
  });
}

// Eight threads race the end of the same established link, for a quarter as many rounds as the
// two-thread races.
TEST(LinkLifecycleRace, ManyEndersHandleTheEndOnce) {
  constexpr int kThreads = 8;
  LinkLifecycle::End ends[kThreads]{};
  std::optional<LinkLifecycle> link;
  sensor::testing::race_rounds(
      kThreads, kRounds / 4,
      [&] {
        link.emplace();
        walk_to(*link, LinkPhase::Established);
      },
      [&](int thread) { ends[thread] = link->end(); },
      [&] {
        int firsts = 0, reports = 0;
        for (const auto& end : ends) {
          firsts += end.first;
          reports += end.report;
        }
        // Exactly one end is first and exactly one report is made, because an established link
        // that was not marked reports its loss once.
        EXPECT_EQ(firsts, 1);
        EXPECT_EQ(reports, 1);
      });
}

}  // namespace
