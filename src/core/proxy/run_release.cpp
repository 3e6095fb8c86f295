/*
 * Chooses the release order as a fixed step list. A stop always gets the whole list. A dead run
 * gets the short list, which skips the loop and hub steps, only when both of its loops still run.
 */
#include "core/proxy/run_release.hpp"

namespace sensor::core::proxy {

namespace {

using Step = RunReleaseStep;

constexpr Step kWhole[] = {Step::EndWorker,   Step::StopLoops,   Step::DropCommandHub,
                           Step::CloseQueues, Step::ForgetLoops, Step::ForgetIntakeTask};
constexpr Step kKeepingLoops[] = {Step::EndWorker, Step::CloseQueues, Step::ForgetIntakeTask};

}  // namespace

std::span<const RunReleaseStep> stop_release_steps() { return kWhole; }

std::span<const RunReleaseStep> dead_run_release_steps(bool result_loop_runs, bool command_loop_runs) {
  if (result_loop_runs && command_loop_runs) return kKeepingLoops;
  return kWhole;
}

}  // namespace sensor::core::proxy
