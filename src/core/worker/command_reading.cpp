/*
 * Maps each read's outcome to the reader's next step, and builds the texts of dropped commands and
 * of a lane that failed.
 */
#include "core/worker/command_reading.hpp"

namespace sensor::core::worker {

CommandReading::Next CommandReading::after(Read read, bool burst_only) {
  switch (read) {
    case Read::Command: return {};
    // "terminate" turns the later gets into burst-only ones, but the reading goes on, so the
    // commands already queued still run.
    case Read::Terminate: stop_after_burst(); return {};
    // An empty get ends the reading only in burst mode; while the reader is still waiting, it only
    // leads to a look at the parent.
    case Read::Empty: return burst_only ? Next{.done = true} : Next{.check_parent = true};
    case Read::PipeGone: return {.done = true, .report_failure = true};
    // Ended also checks the parent, so that the parent's end can be told from a failure; PipeGone
    // skips that check.
    case Read::Ended: return {.done = true, .check_parent = true, .report_failure = true};
    case Read::Unreadable: return {.report_unreadable = true};
  }
  return {};
}

std::string command_drop_text(CommandDrop drop, std::string_view detail) {
  return (drop == CommandDrop::Unreadable ? "Ignored a command that could not be read: "
                                          : "Ignored a command that is not a map: ") +
         std::string(detail);
}

std::string queue_failure_text(std::string_view failure) { return "command queue failed: " + std::string(failure); }

}  // namespace sensor::core::worker
