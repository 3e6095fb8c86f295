// The proxy's phases: what a start, a restart and a stop do in each, the
// worker's death, a forked child's copy, and the bounded end of the worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/proxy/lifecycle.hpp"
#include "core/proxy/run_release.hpp"
#include "core/proxy/worker_end.hpp"

namespace {

using namespace sensor::core::proxy;
using Step = Lifecycle::Step;

// The expected step from each call in one phase. In start and restart, "before turn" and "on turn"
// mean the second argument is false and true.
struct PhaseCase {
  Phase phase;
  Step start_before_turn, start_on_turn, restart_before_turn, restart_on_turn, stop;
};

// Each row reads: start before and on the turn, restart before and on the turn, then stop. From
// Dead, start and restart both ask for the turn first and Begin once they have it. Stopped refuses
// a start and does nothing on a restart or a stop.
TEST(ProxyLifecycle, EachPhaseDecidesStartRestartAndStop) {
  const PhaseCase cases[] = {
      {Phase::Created, Step::Turn, Step::Begin, Step::Nothing, Step::Nothing, Step::Nothing},
      {Phase::Starting, Step::Turn, Step::Nothing, Step::Turn, Step::Nothing, Step::Turn},
      {Phase::Running, Step::Running, Step::Nothing, Step::Running, Step::Nothing, Step::Turn},
      {Phase::Dead, Step::Turn, Step::Begin, Step::Turn, Step::Begin, Step::Turn},
      {Phase::Stopping, Step::Turn, Step::Nothing, Step::Nothing, Step::Nothing, Step::Nothing},
      {Phase::Stopped, Step::Refuse, Step::Refuse, Step::Nothing, Step::Nothing, Step::Nothing},
  };
  for (const PhaseCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.phase));
    EXPECT_EQ(Lifecycle::start(c.phase, false), c.start_before_turn);
    EXPECT_EQ(Lifecycle::start(c.phase, true), c.start_on_turn);
    EXPECT_EQ(Lifecycle::restart(c.phase, false, false), c.restart_before_turn);
    EXPECT_EQ(Lifecycle::restart(c.phase, true, false), c.restart_on_turn);
    EXPECT_EQ(Lifecycle::stop(c.phase), c.stop);
  }
}

// The third argument of restart means the host is exiting: it turns Dead and Starting into
// Nothing, while a Running proxy still answers Running.
TEST(ProxyLifecycle, NothingRestartsOnceTheHostExits) {
  EXPECT_EQ(Lifecycle::restart(Phase::Dead, false, true), Step::Nothing);
  EXPECT_EQ(Lifecycle::restart(Phase::Starting, false, true), Step::Nothing);
  EXPECT_EQ(Lifecycle::restart(Phase::Running, false, true), Step::Running);
}

// begin_start returns the new generation, counting from 1. The first died() after started()
// returns true and moves the phase to Dead, and the next begin_start gives generation 2.
TEST(ProxyLifecycle, ARunThatDiesIsStartedAgainWithANewGeneration) {
  Lifecycle life;
  EXPECT_EQ(life.begin_start(), 1u);
  EXPECT_EQ(life.phase(), Phase::Starting);
  life.started();
  EXPECT_TRUE(life.running());
  EXPECT_TRUE(life.died());
  EXPECT_FALSE(life.died());  // reported once
  EXPECT_EQ(life.phase(), Phase::Dead);
  EXPECT_EQ(life.begin_start(), 2u);
  EXPECT_EQ(life.generation(), 2u);
}

// start_failed takes the phase to return to and whether a worker was made. Without a worker the
// phase goes back to Created; with one it becomes Dead.
TEST(ProxyLifecycle, AFailedStartLeavesWhatItStarted) {
  Lifecycle life;
  life.begin_start();
  life.start_failed(Phase::Created, false);  // nothing was made: as before
  EXPECT_EQ(life.phase(), Phase::Created);
  life.begin_start();
  life.start_failed(Phase::Created, true);  // a worker was made: released by the next start or a stop
  EXPECT_EQ(life.phase(), Phase::Dead);
}

// begin_stop returns true only on the first call after a run has started, and from then on
// should_exit is set. died() during the stop returns false. After stopped(), start returns Refuse.
TEST(ProxyLifecycle, OneStopClaimsTheRunAndADeathDuringItIsNoNews) {
  Lifecycle life;
  EXPECT_FALSE(life.begin_stop());  // no run yet
  EXPECT_FALSE(life.should_exit());
  life.begin_start();
  life.started();
  EXPECT_TRUE(life.begin_stop());
  EXPECT_TRUE(life.should_exit());
  EXPECT_FALSE(life.begin_stop());
  EXPECT_FALSE(life.died());
  life.stopped();
  EXPECT_EQ(Lifecycle::start(life.phase(), false), Step::Refuse);
  EXPECT_EQ(std::string(life.refusal()), "Dorvalt was stopped: a stopped proxy does not start again");
}

// forget_in_child marks the copy as Stopped, forked and exiting, so it reports no death and
// refuses with a line that names the forked child.
TEST(ProxyLifecycle, AForkedChildsCopyIsStoppedAndSaysWhy) {
  Lifecycle life;
  life.begin_start();
  life.started();
  life.forget_in_child();
  EXPECT_EQ(life.phase(), Phase::Stopped);
  EXPECT_TRUE(life.forked());
  EXPECT_TRUE(life.exiting());
  EXPECT_TRUE(life.should_exit());
  EXPECT_FALSE(life.died());
  EXPECT_EQ(std::string(life.refusal()), "Dorvalt belongs to the parent process: a forked child starts no worker");
}

// The actions a worker's end takes while it stays alive for `alive_answers` looks, in order.
// The steps taken while the worker answers "alive" as given, then ended; `hurry_at`: the step before which
// the end is hurried (none: never).
std::vector<WorkerEnd::Step> end_steps(bool asked, std::vector<bool> alive_answers,
                                       std::optional<std::size_t> hurry_at = std::nullopt) {
  WorkerEnd end(asked);
  std::vector<WorkerEnd::Step> steps;
  std::size_t look = 0;
  for (;;) {
    // hurry() is called before the look whose index equals hurry_at, that is, before the step at
    // that index is asked for.
    if (hurry_at == look) end.hurry();
    // Past the end of alive_answers the worker reads as ended. An ended worker yields no step
    // except at the first look, where it is Reap; the loop stops at the first empty step.
    const auto step = end.next(look < alive_answers.size() && alive_answers[look]);
    if (!step) break;
    // look counts only the steps taken, so hurry_at lines up with the indices of the returned
    // steps.
    ++look;
    steps.push_back(*step);
  }
  return steps;
}

std::vector<WorkerEnd::Action> actions_of(const std::vector<WorkerEnd::Step>& steps) {
  std::vector<WorkerEnd::Action> actions;
  for (const auto& step : steps) actions.push_back(step.action);
  return actions;
}

std::vector<double> joins_of(const std::vector<WorkerEnd::Step>& steps) {
  std::vector<double> joins;
  for (const auto& step : steps) joins.push_back(step.join_seconds);
  return joins;
}

// With asked true, the first step while the worker lives is Wait, then Terminate, then Kill; with
// asked false it starts at Terminate. A worker found ended at the first look is reaped. After Kill
// no further step comes, even if the worker still answers alive.
TEST(ProxyWorkerEnd, EscalatesOnlyWhileTheWorkerLives) {
  using A = WorkerEnd::Action;
  EXPECT_EQ(actions_of(end_steps(true, {false})), (std::vector<A>{A::Reap}));
  EXPECT_EQ(actions_of(end_steps(true, {true, false})), (std::vector<A>{A::Wait}));
  EXPECT_EQ(actions_of(end_steps(true, {true, true, false})), (std::vector<A>{A::Wait, A::Terminate}));
  EXPECT_EQ(actions_of(end_steps(true, {true, true, true, true})), (std::vector<A>{A::Wait, A::Terminate, A::Kill}));
  EXPECT_EQ(actions_of(end_steps(false, {true, true})), (std::vector<A>{A::Terminate, A::Kill}));
}

// Reap joins for 0 s and carries no warning. The Wait joins kJoinSeconds, each forced step joins
// kForcedJoinSeconds, and each forced step carries its own warning line.
TEST(ProxyWorkerEnd, EveryStepIsBoundedAndTheForcedOnesAreLogged) {
  WorkerEnd reaped(true);
  const auto reap = reaped.next(false);
  ASSERT_TRUE(reap);
  EXPECT_EQ(reap->join_seconds, 0.0);
  EXPECT_TRUE(reap->warning.empty());

  const auto asked = end_steps(true, {true, true, true});
  EXPECT_EQ(joins_of(asked), (std::vector<double>{WorkerEnd::kJoinSeconds, WorkerEnd::kForcedJoinSeconds,
                                                  WorkerEnd::kForcedJoinSeconds}));
  EXPECT_TRUE(asked[0].warning.empty());
  EXPECT_EQ(asked[1].warning, "The worker did not end after terminate: ending it by force");
  EXPECT_EQ(asked[2].warning, "The worker outlived its forced end: killing it");
  EXPECT_EQ(end_steps(false, {true})[0].warning, "The worker could not be asked to terminate: ending it by force");
}

// hurry_at is the look before which hurry() runs. joins are the expected join_seconds of the steps
// in order, and forced_end_warned says whether the Terminate step keeps its warning.
struct HurryCase {
  const char* name;
  bool asked;
  std::size_t hurry_at;
  std::vector<double> joins;
  bool forced_end_warned;
};

// Ctrl-C, before the end or during one of its joins: the worker gets a moment, not the whole join, before each
// forced step; a forced end that Ctrl-C asked for is no news.
TEST(ProxyWorkerEnd, AHurriedEndForcesTheWorkerAtOnce) {
  constexpr double H = WorkerEnd::kHurriedJoinSeconds, J = WorkerEnd::kJoinSeconds, F = WorkerEnd::kForcedJoinSeconds;
  // Asked and hurried at 0: the Wait and the Terminate both join H instead of J and F, Kill keeps
  // F, and the Terminate has no warning. Hurried at 2, the Terminate was already chosen, so it
  // keeps F and its warning.
  const HurryCase cases[] = {
      {"before it begins", true, 0, {H, H, F}, false},
      {"during the wait after terminate", true, 1, {J, H, F}, false},
      {"during the forced end's join", true, 2, {J, F, F}, true},
      {"never asked, before it begins", false, 0, {H, F}, false},
  };
  for (const HurryCase& c : cases) {
    const auto steps = end_steps(c.asked, {true, true, true, true}, c.hurry_at);
    EXPECT_EQ(joins_of(steps), c.joins) << c.name;
    // The Terminate step sits at index 1, after the Wait, when the end was asked; otherwise it
    // sits at 0.
    const WorkerEnd::Step& forced = steps[c.asked ? 1 : 0];
    EXPECT_EQ(forced.action, WorkerEnd::Action::Terminate) << c.name;
    EXPECT_EQ(!forced.warning.empty(), c.forced_end_warned) << c.name;
  }
}

// worker_wait_notice rounds the seconds up (14.2 gives 15, 9.1 gives 10) and clamps negatives to
// 0. It uses the singular for one sensor and drops the sensor clause when there are none.
TEST(ProxyWorkerEnd, ASlowWaitOnTheWorkerSaysWhatItWaitsForAndHowLongAtMost) {
  // Worded to be true whatever slows the worker: a stuck one, or a busy machine's healthy one.
  EXPECT_EQ(worker_wait_notice(2, 14.2), "Waiting up to 15 s for the BLE worker process to release 2 sensors and end");
  EXPECT_EQ(worker_wait_notice(1, 14.0), "Waiting up to 14 s for the BLE worker process to release 1 sensor and end");
  EXPECT_EQ(worker_wait_notice(0, 9.1), "Waiting up to 10 s for the BLE worker process to end");
  EXPECT_EQ(worker_wait_notice(0, -1.0), "Waiting up to 0 s for the BLE worker process to end");
}

// longest_after sums the joins of the steps still ahead; for a fresh asked end, adding
// kTerminatePutSeconds gives kLongestSeconds. Once the Wait is under way, two forced joins remain.
// hurry shortens the next one to kHurriedJoinSeconds, and after Terminate and Kill nothing is
// left.
TEST(ProxyWorkerEnd, TheLongestLeftCountsOnlyTheStepsStillAhead) {
  EXPECT_EQ(WorkerEnd(true).longest_after() + WorkerEnd::kTerminatePutSeconds, WorkerEnd::kLongestSeconds);
  WorkerEnd end(true);
  end.next(true);  // the wait after terminate, under way
  EXPECT_EQ(end.longest_after(), 2 * WorkerEnd::kForcedJoinSeconds);
  end.hurry();
  EXPECT_EQ(end.longest_after(), WorkerEnd::kHurriedJoinSeconds + WorkerEnd::kForcedJoinSeconds);
  end.next(true);
  end.next(true);
  EXPECT_EQ(end.longest_after(), 0.0);
}

// A stop releases in one fixed order, with ending the worker first.
TEST(ProxyRunRelease, AStopReleasesAllOfTheRunWorkerFirst) {
  using S = RunReleaseStep;
  const auto steps = stop_release_steps();
  EXPECT_EQ(std::vector<S>(steps.begin(), steps.end()),
            (std::vector<S>{S::EndWorker, S::StopLoops, S::DropCommandHub, S::CloseQueues, S::ForgetLoops,
                            S::ForgetIntakeTask}));
}

// dead_run_release_steps leaves out StopLoops, DropCommandHub and ForgetLoops only when both the
// result loop and the command loop still run. If either of them has stopped, it returns the whole
// stop sequence.
TEST(ProxyRunRelease, ADeadRunKeepsItsLoopsOnlyWhileBothRun) {
  using S = RunReleaseStep;
  const auto keeping = dead_run_release_steps(true, true);
  EXPECT_EQ(std::vector<S>(keeping.begin(), keeping.end()),
            (std::vector<S>{S::EndWorker, S::CloseQueues, S::ForgetIntakeTask}));
  for (const auto& [result_runs, command_runs] : {std::pair{true, false}, {false, true}, {false, false}}) {
    const auto steps = dead_run_release_steps(result_runs, command_runs);
    const auto whole = stop_release_steps();
    EXPECT_TRUE(std::equal(steps.begin(), steps.end(), whole.begin(), whole.end()));
  }
}

}  // namespace
