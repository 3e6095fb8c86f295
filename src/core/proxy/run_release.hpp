// What the proxy releases of a worker's run, in order. A stop releases all of
// it: the worker first (so nothing more arrives), then the loop threads, then
// the queues and the worker's process object. A run whose worker died keeps
// its loop threads for the next run while both still run (timers set on the
// result loop, a scan's among them, still fire there); otherwise it is
// released whole, and the next run starts fresh threads.
#pragma once

#include <span>

namespace sensor::core::proxy {

// How long a stop joins each loop thread; as the interpreter exits, less.
inline constexpr double kLoopJoinSeconds = 2.0;
inline constexpr double kExitLoopJoinSeconds = 1.0;

enum class RunReleaseStep {
  EndWorker,         // "terminate", then the bounded joins, forced end and kill
  StopLoops,         // the intake task cancelled, both loops stopped and their threads joined
  DropCommandHub,    // the command loop's hub let go of
  CloseQueues,       // the run's three queues and the worker's process object closed
  ForgetLoops,       // the loops and their threads forgotten
  ForgetIntakeTask,  // the run's intake task forgotten (it has ended)
};

// The steps of a stop's release.
std::span<const RunReleaseStep> stop_release_steps();
// The steps of a dead run's release, given whether each of its loops still runs.
std::span<const RunReleaseStep> dead_run_release_steps(bool result_loop_runs, bool command_loop_runs);

}  // namespace sensor::core::proxy
