#include "core/worker/command_reading.hpp"

namespace sensor::core::worker {

CommandReading::Next CommandReading::after(Read read, bool burst_only) {
  switch (read) {
    case Read::Command: return {};
    case Read::Terminate: stop_after_burst(); return {};
    case Read::Empty: return burst_only ? Next{.done = true} : Next{.check_parent = true};
    case Read::PipeGone: return {.done = true, .report_failure = true};
    case Read::Unreadable: return {.report_unreadable = true};
  }
  return {};
}

}  // namespace sensor::core::worker
