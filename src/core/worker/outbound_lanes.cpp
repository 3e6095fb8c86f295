/*
 * Formats the warning a flush gives when its deadline leaves messages unsent.
 */
#include "core/worker/outbound_lanes.hpp"

namespace sensor::core::worker {

std::string flush_out_of_time_text(std::size_t unsent) {
  return "Shutdown out of time: " + std::to_string(unsent) + " messages not sent";
}

}  // namespace sensor::core::worker
