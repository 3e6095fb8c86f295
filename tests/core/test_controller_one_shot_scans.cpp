/*
 * Tests for OneShotScans, which tracks one-shot scans that a worker runs, each ending once as
 * answered, failed, timed out or worker gone. The worker's lifecycle calls (worker_starting,
 * worker_ready, worker_gone) decide when a scan's deadline starts counting and whether new scans
 * can wait at all. open hands out an id, or nothing when full; settle and expire end a scan; wait,
 * left and next_look report on it; close releases it. Most tests start from a worker that has been
 * started and made ready.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <tuple>

#include "core/controller/one_shot_scans.hpp"

namespace sensor::core::controller {
namespace {

using namespace std::chrono_literals;
using End = OneShotScans::End;
using Clock = OneShotScans::Clock;

// Matches what limit_for gives for a 1000 ms period plus 10 s, as checked in the limit test near
// the end.
constexpr auto kLimit = 11s;  // a period of 1 s and its slack

// Calls worker_starting and then worker_ready at the same t0, so a scan opened at t0 counts its
// limit from t0 with no start bound added.
struct ReadyScans {
  OneShotScans scans;
  // Initialised before the constructor body runs, so both worker calls see the same time.
  Clock::time_point t0 = Clock::now();
  ReadyScans() {
    scans.worker_starting(t0);
    scans.worker_ready(t0);
  }
};

// settle returns true only the first time for an open scan; it returns false after that, and also
// once the scan is closed.
TEST(OneShotScans, AnAnswerEndsOnlyTheScanThatAskedForIt) {
  ReadyScans ready;
  OneShotScans& scans = ready.scans;
  const auto first = scans.open(kLimit, ready.t0);
  const auto second = scans.open(kLimit, ready.t0);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(scans.settle(*second, End::Answered));
  EXPECT_TRUE(scans.waiting(*first));
  EXPECT_EQ(scans.wait(*second, 0ms), End::Answered);
  EXPECT_FALSE(scans.settle(*second, End::Answered)) << "answered once";
  scans.close(*second);
  EXPECT_FALSE(scans.settle(*second, End::Answered)) << "a late answer finds nobody";
  // A zero wait on a scan that has not ended returns nullopt at once rather than blocking.
  EXPECT_EQ(scans.wait(*first, 0ms), std::nullopt);
}

// close returns true only when the scan ended without an answer or failure: either no end at all,
// or a timeout.
TEST(OneShotScans, AScanClosedBeforeItsAnswerIsOneTheWorkerMayStillRun) {
  struct Case {
    const char* name;
    std::optional<End> end;
    bool abandoned;
  };
  for (const Case& c : {Case{"interrupted", std::nullopt, true}, Case{"timed out", End::TimedOut, true},
                        Case{"answered", End::Answered, false}, Case{"failed", End::Failed, false}}) {
    ReadyScans ready;
    const auto id = ready.scans.open(kLimit, ready.t0);
    // With no end given, the scan is closed while it is still waiting.
    if (c.end) ready.scans.settle(*id, *c.end);
    EXPECT_EQ(ready.scans.close(*id), c.abandoned) << c.name;
    EXPECT_FALSE(ready.scans.close(*id)) << c.name << ": closed once";
  }
  ReadyScans gone;
  const auto id = gone.scans.open(kLimit, gone.t0);
  // Once the worker is gone, closing the open scan returns false.
  gone.scans.worker_gone();
  EXPECT_FALSE(gone.scans.close(*id)) << "no worker runs it";
}

// While the worker is only starting, left adds kWorkerStartBound to the limit. Readiness then
// moves the start of the count: ready at t0+20s makes the deadline t0+31s.
TEST(OneShotScans, TheDeadlineCountsFromWhenTheWorkerIsReady) {
  OneShotScans scans;
  const Clock::time_point t0 = Clock::now() - 1h;  // times in the past: each check sees its deadline passed or not
  scans.worker_starting(t0);
  const auto id = scans.open(kLimit, t0);
  ASSERT_TRUE(id);
  EXPECT_EQ(scans.left(*id, t0), OneShotScans::kWorkerStartBound + kLimit) << "the start's own bound first";
  scans.worker_ready(t0 + 20s);
  EXPECT_EQ(scans.left(*id, t0 + 20s), kLimit);
  EXPECT_EQ(scans.expire(*id, t0 + 20s + kLimit - 1ms), std::nullopt);
  // The deadline counts as reached: expire at exactly ready time plus kLimit gives TimedOut, and 1
  // ms earlier gives nothing.
  EXPECT_EQ(scans.expire(*id, t0 + 20s + kLimit), End::TimedOut);
  // After expiry, left reports zero even when asked at an earlier time.
  EXPECT_EQ(scans.left(*id, t0), Clock::duration::zero());
}

// Repeated worker_ready and worker_starting calls while the worker runs change nothing. A scan
// opened at t0+3s, after readiness at t0+1s, gets its full limit from its own open time.
TEST(OneShotScans, AScanAskedOnceTheWorkerIsReadyCountsFromItsAsk) {
  OneShotScans scans;
  const Clock::time_point t0 = Clock::now();
  scans.worker_starting(t0);
  scans.worker_ready(t0 + 1s);
  scans.worker_ready(t0 + 5s);     // the same worker: no second readiness
  scans.worker_starting(t0 + 6s);  // asked to start while it runs: it still runs
  const auto id = scans.open(kLimit, t0 + 3s);
  EXPECT_EQ(scans.left(*id, t0 + 3s), kLimit);
}

TEST(OneShotScans, AWorkerThatNeverGetsReadyEndsItsScansAtTheStartBound) {
  OneShotScans scans;
  const Clock::time_point t0 = Clock::now();
  scans.worker_starting(t0);
  // Opened 1 s after the start bound has passed with no readiness, the scan still reports the
  // plain kLimit as left.
  const auto late = scans.open(kLimit, t0 + OneShotScans::kWorkerStartBound + 1s);
  EXPECT_EQ(scans.left(*late, t0 + OneShotScans::kWorkerStartBound + 1s), kLimit);
}

// worker_gone runs the callback of every open scan, including one that is already answered. A scan
// opened later runs its callback during open and has already ended.
TEST(OneShotScans, TheEndOfTheWorkerEndsEveryWaitingScanAndLaterOnesAtOnce) {
  ReadyScans ready;
  OneShotScans& scans = ready.scans;
  int woken = 0;
  const auto waiting = scans.open(kLimit, ready.t0, [&] { ++woken; });
  const auto answered = scans.open(kLimit, ready.t0, [&] { ++woken; });
  scans.settle(*answered, End::Answered);
  EXPECT_TRUE(scans.any_waiting());
  scans.worker_gone();
  EXPECT_FALSE(scans.any_waiting()) << "an ended scan waits no more, whatever its caller has taken";
  // Two callbacks ran: the waiting scan's and the answered scan's.
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(scans.wait(*waiting, 0ms), End::WorkerGone);
  // worker_gone does not overwrite an end that was already settled.
  EXPECT_EQ(scans.wait(*answered, 0ms), End::Answered) << "an answer that came stays";
  const auto later = scans.open(kLimit, ready.t0, [&] { ++woken; });
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(scans.wait(*later, 0ms), End::WorkerGone);
  scans.worker_starting(ready.t0);
  // Calling worker_starting again ends the at-once-WorkerGone state.
  EXPECT_TRUE(scans.waiting(*scans.open(kLimit, ready.t0))) << "a fresh worker takes scans again";
}

// The waiter blocks in 100 ms slices until settle arrives from the main thread.
TEST(OneShotScans, ABlockedWaitEndsWhenItsAnswerComesFromAnotherThread) {
  ReadyScans ready;
  OneShotScans& scans = ready.scans;
  const auto id = scans.open(kLimit, ready.t0);
  std::atomic<bool> waiting{false};
  std::optional<End> end;
  std::thread waiter([&] {
    waiting = true;
    while (!(end = scans.wait(*id, 100ms))) {
    }
  });
  while (!waiting) std::this_thread::yield();
  scans.settle(*id, End::Failed);
  waiter.join();
  EXPECT_EQ(end, End::Failed);
}

TEST(OneShotScans, AWaitEndsAtTheDeadlineAndAShortLimitIsNotNegative) {
  ReadyScans ready;
  OneShotScans& scans = ready.scans;
  // A negative limit acts as zero: the 10 s wait returns TimedOut at once.
  const auto id = scans.open(-5s, Clock::now());
  EXPECT_EQ(scans.wait(*id, 10s), End::TimedOut);
  const auto short_one = scans.open(20ms, Clock::now());
  std::optional<End> end;
  // 5 ms slices repeat until the 20 ms deadline passes.
  while (!(end = scans.wait(*short_one, 5ms))) {
  }
  EXPECT_EQ(end, End::TimedOut);
}

// The arguments are a period in ms, extra seconds and a cap in seconds. For example, 1000 ms + 10
// s gives 11 s, 0 + 0.5 s gives 500 ms, and -20 s + 10 s clamps to 0. 1e12 ms is capped at 100 s,
// and a NaN extra gives 0.
TEST(OneShotScans, AScansLimitIsItsPeriodAndTheCommandLimitWithinBounds) {
  const std::tuple<double, double, Clock::duration> cases[] = {
      {1000.0, 10.0, 11s},  {0.0, 10.0, 10s},   {0.0, 0.5, 500ms},
      {-20000.0, 10.0, 0s}, {1e12, 10.0, 100s}, {1000.0, std::nan(""), 0s},
  };
  for (const auto& [period_ms, beyond, limit] : cases) {
    EXPECT_EQ(OneShotScans::limit_for(period_ms, beyond, 100.0), limit) << period_ms << " " << beyond;
  }
}

TEST(OneShotScans, AnAwaitingCallerLooksAtTheDeadlineAtLeastEverySecond) {
  ReadyScans ready;
  const auto id = ready.scans.open(kLimit, ready.t0);
  ASSERT_TRUE(id);
  // next_look is the smaller of kDeadlineRecheck and the time left. It is 300 ms when 300 ms
  // remain and zero once the deadline has passed.
  EXPECT_EQ(ready.scans.next_look(*id, ready.t0), OneShotScans::kDeadlineRecheck);
  EXPECT_EQ(ready.scans.next_look(*id, ready.t0 + kLimit - 300ms), 300ms);
  EXPECT_EQ(ready.scans.next_look(*id, ready.t0 + kLimit + 1s), Clock::duration::zero());
}

TEST(OneShotScans, TheNumberOfWaitingScansIsBounded) {
  ReadyScans ready;
  OneShotScans& scans = ready.scans;
  // Fills every waiting slot; the next open is refused.
  for (std::size_t i = 0; i < OneShotScans::kMaxWaiting; ++i) ASSERT_TRUE(scans.open(kLimit, ready.t0));
  const auto refused = scans.open(kLimit, ready.t0);
  EXPECT_FALSE(refused);
  // Assumes the first id handed out is 1; closing it frees one slot.
  scans.close(1);
  EXPECT_TRUE(scans.open(kLimit, ready.t0));
}

}  // namespace
}  // namespace sensor::core::controller
