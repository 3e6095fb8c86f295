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

struct PhaseCase {
  Phase phase;
  Step start_before_turn, start_on_turn, restart_before_turn, restart_on_turn, stop;
};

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

TEST(ProxyLifecycle, NothingRestartsOnceTheHostExits) {
  EXPECT_EQ(Lifecycle::restart(Phase::Dead, false, true), Step::Nothing);
  EXPECT_EQ(Lifecycle::restart(Phase::Starting, false, true), Step::Nothing);
  EXPECT_EQ(Lifecycle::restart(Phase::Running, false, true), Step::Running);
}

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

TEST(ProxyLifecycle, AFailedStartLeavesWhatItStarted) {
  Lifecycle life;
  life.begin_start();
  life.start_failed(Phase::Created, false);  // nothing was made: as before
  EXPECT_EQ(life.phase(), Phase::Created);
  life.begin_start();
  life.start_failed(Phase::Created, true);  // a worker was made: released by the next start or a stop
  EXPECT_EQ(life.phase(), Phase::Dead);
}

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
std::vector<WorkerEnd::Action> end_actions(bool asked, std::vector<bool> alive_answers) {
  WorkerEnd end(asked);
  std::vector<WorkerEnd::Action> actions;
  std::size_t look = 0;
  while (const auto step = end.next(look < alive_answers.size() && alive_answers[look])) {
    ++look;
    actions.push_back(step->action);
  }
  return actions;
}

TEST(ProxyWorkerEnd, EscalatesOnlyWhileTheWorkerLives) {
  using A = WorkerEnd::Action;
  EXPECT_EQ(end_actions(true, {false}), (std::vector<A>{A::Reap}));
  EXPECT_EQ(end_actions(true, {true, false}), (std::vector<A>{A::Terminate}));
  EXPECT_EQ(end_actions(true, {true, true, true}), (std::vector<A>{A::Terminate, A::Kill}));
  EXPECT_EQ(end_actions(false, {true, true}), (std::vector<A>{A::Terminate, A::Kill}));
}

TEST(ProxyWorkerEnd, EveryStepIsBoundedAndTheForcedOnesAreLogged) {
  WorkerEnd reaped(true);
  const auto reap = reaped.next(false);
  ASSERT_TRUE(reap);
  EXPECT_EQ(reap->join_seconds, 0.0);
  EXPECT_TRUE(reap->warning.empty());

  for (const bool asked : {true, false}) {
    WorkerEnd end(asked);
    const auto terminate = end.next(true);
    ASSERT_TRUE(terminate);
    EXPECT_EQ(terminate->join_seconds, WorkerEnd::kForcedJoinSeconds);
    EXPECT_EQ(terminate->warning, asked ? "The worker did not end after terminate: ending it by force"
                                        : "The worker could not be asked to terminate: ending it by force");
    const auto kill = end.next(true);
    ASSERT_TRUE(kill);
    EXPECT_EQ(kill->warning, "The worker outlived its forced end: killing it");
    EXPECT_EQ(end.next(true), std::nullopt);
  }
}

TEST(ProxyRunRelease, AStopReleasesAllOfTheRunWorkerFirst) {
  using S = RunReleaseStep;
  const auto steps = stop_release_steps();
  EXPECT_EQ(std::vector<S>(steps.begin(), steps.end()),
            (std::vector<S>{S::EndWorker, S::StopLoops, S::DropCommandHub, S::CloseQueues, S::ForgetLoops,
                            S::ForgetIntakeTask}));
}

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
