/*
 * Checks ScanChain, the state of a periodic discovery loop. start asks for a discovery unless the
 * period is not positive or a chain is already on. Each answer, failure, overdue timer or retry
 * then returns the ticket for the next ask, or nothing when the chain must not go on. Tickets tie
 * every event to the ask it belongs to, so events for a stopped, failed or superseded ask move
 * nothing. A stop reaches every ask issued before it, and a start after a stop asks again at once.
 */
#include <gtest/gtest.h>

#include "core/controller/scan_chain.hpp"

namespace sensor::core::controller {
namespace {

using Start = ScanChain::Start;

// Zero and negative periods are refused and leave the chain idle. Each period gets a fresh chain.
TEST(ScanChain, RefusesPeriodsOfZeroOrLess) {
  for (const std::int64_t period : {0LL, -1LL, -5000LL}) {
    ScanChain chain;
    EXPECT_EQ(chain.start(period).outcome, Start::Refused) << period;
    EXPECT_FALSE(chain.scanning());
  }
}

// A second start while the chain is on is AlreadyOn and keeps the first 500 ms period. Each answer
// not flagged terminated yields the next ask, and a terminated answer ends the chain.
TEST(ScanChain, EachAnswerAsksTheNextWhileOnAndKeepsTheFirstPeriod) {
  ScanChain chain;
  ASSERT_EQ(chain.start(500).outcome, Start::Ask);
  EXPECT_EQ(chain.start(900).outcome, Start::AlreadyOn);
  EXPECT_EQ(chain.period_ms(), 500);
  EXPECT_TRUE(chain.on_answer(false).has_value());
  EXPECT_TRUE(chain.on_answer(false).has_value());
  EXPECT_FALSE(chain.on_answer(true).has_value()) << "terminated";
}

// After a stop, start asks at once without waiting for the stopped ask. That old ticket's late
// answer or failure returns nothing. The new ticket's answer yields exactly one next ask, and
// answering the same ticket again yields none.
TEST(ScanChain, StopThenStartAsksAtOnceAndTheStoppedAsksLateAnswerMovesNothing) {
  ScanChain chain;
  const auto stopped = chain.start(500).ticket;
  chain.stop();  // its discovery ends in the worker: the next start needs no answer of it
  const auto started = chain.start(500);
  ASSERT_EQ(started.outcome, Start::Ask);
  EXPECT_FALSE(chain.on_answer(false, stopped).has_value()) << "answered just before the stop reached the worker";
  EXPECT_FALSE(chain.on_failure(stopped).has_value());
  const auto next = chain.on_answer(false, started.ticket);
  ASSERT_TRUE(next.has_value()) << "one chain goes on";
  EXPECT_FALSE(chain.on_answer(false, started.ticket).has_value()) << "answered once";
  EXPECT_TRUE(chain.on_failure(*next).has_value());
}

// stopped_after(ticket) is true for every ticket issued before the latest stop, including one
// still on its way, and false for tickets issued after it. An answer does not count as a stop.
TEST(ScanChain, AStopReachesEveryAskBeforeItAndNoneAfter) {
  ScanChain chain;
  const auto first = chain.start(500).ticket;
  EXPECT_FALSE(chain.stopped_after(first));
  const auto next = chain.on_answer(false, first);
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(chain.stopped_after(first)) << "an answer is no stop";
  chain.stop();
  EXPECT_TRUE(chain.stopped_after(first));
  EXPECT_TRUE(chain.stopped_after(*next)) << "asked, maybe still on its way, when the stop came";
  const auto again = chain.start(500).ticket;
  EXPECT_FALSE(chain.stopped_after(again)) << "asked after the stop";
}

// An overdue ask gets a new ticket. The lost ask's late answer is then void, so only one discovery
// runs, and the new ticket still chains on.
TEST(ScanChain, TheLateAnswerOfAnOverdueAskMovesNothing) {
  ScanChain chain;
  const auto lost = chain.start(500).ticket;
  const auto again = chain.on_overdue(lost, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(chain.on_answer(false, lost).has_value()) << "no second discovery beside the new ask";
  EXPECT_TRUE(chain.on_answer(false, *again).has_value());
}

TEST(ScanChain, AnAnswerAfterStopEndsTheChainAndAStartAsksAgain) {
  ScanChain chain;
  chain.start(500);
  chain.stop();
  EXPECT_FALSE(chain.on_answer(false).has_value());
  EXPECT_EQ(chain.start(500).outcome, Start::Ask);
}

// A failure yields a retry ticket and voids the failed ask's overdue timer. A retry flagged
// terminated yields nothing without using up the retry, the first non-terminated retry yields the
// next ask, and a second yields nothing.
TEST(ScanChain, AFailedDiscoveryIsRetriedOnceByTheLatestTimer) {
  ScanChain chain;
  const auto first = chain.start(500).ticket;
  const auto retry = chain.on_failure();
  ASSERT_TRUE(retry.has_value());
  EXPECT_FALSE(chain.on_overdue(first, false).has_value()) << "the failed ask's timer is void";
  EXPECT_FALSE(chain.on_retry(*retry, true).has_value()) << "terminated";
  EXPECT_TRUE(chain.on_retry(*retry, false).has_value());
  EXPECT_FALSE(chain.on_retry(*retry, false).has_value()) << "once";
}

// After a stop, a failure gets no retry and the next start asks immediately.
TEST(ScanChain, AFailureAfterStopIsNotRetriedAndAStartAsksAtOnce) {
  ScanChain chain;
  chain.start(500);
  chain.stop();
  EXPECT_FALSE(chain.on_failure().has_value());
  EXPECT_EQ(chain.start(500).outcome, Start::Ask);
}

// The overdue timer asks again only for an ask that is neither answered nor stopped. The last part
// shows that an overdue after a stop does not block the next start.
TEST(ScanChain, AnOverdueAnswerIsAskedAgainUnlessAnsweredOrStopped) {
  struct Case {
    const char* name;
    bool answer_first;
    bool stop_first;
    bool asks_again;
  };
  for (const Case& c :
       {Case{"lost", false, false, true}, Case{"answered", true, false, false}, Case{"stopped", false, true, false}}) {
    ScanChain chain;
    const auto ticket = chain.start(500).ticket;
    if (c.answer_first) chain.on_answer(false);
    if (c.stop_first) chain.stop();
    EXPECT_EQ(chain.on_overdue(ticket, false).has_value(), c.asks_again) << c.name;
  }
  ScanChain stopped;
  const auto ticket = stopped.start(500).ticket;
  stopped.stop();
  stopped.on_overdue(ticket, false);
  EXPECT_EQ(stopped.start(500).outcome, Start::Ask) << "a lost discovery does not hold the next start";
}

// The overdue delay is the period plus 10 s, so 1500 + 10000 = 11500 ms. With INT64_MAX that sum
// cannot fit, so the test only requires a positive delay.
TEST(ScanChain, OverdueAfterThePeriodAndTenSecondsBoundedForHugePeriods) {
  ScanChain chain;
  chain.start(1500);
  EXPECT_EQ(chain.overdue_after(), std::chrono::milliseconds(11500));
  ScanChain huge;
  huge.start(INT64_MAX);
  EXPECT_GT(huge.overdue_after().count(), 0);
}

}  // namespace
}  // namespace sensor::core::controller
