/*
 * Fills in the lane setups that callback_lane.hpp declares, and derives each lane's thread names
 * and its backlog warning from a setup. A sensor's two lanes take their names from its MAC; the
 * device-found lane has a fixed name and a smaller bound.
 */
#include "core/profile/callback_lane.hpp"

namespace sensor::core::profile {

namespace {

constexpr std::size_t kCallbackThreads = 4;
constexpr std::size_t kBacklog = 4000;
// One device list per discovery that a periodic scan answers.
constexpr std::size_t kFoundBacklog = 100;

std::string thread_prefix(std::string_view mac) { return "Ombrel-" + std::string(mac); }

}  // namespace

LaneOptions callback_lane(std::string_view mac) {
  // Four threads share this lane, so a MAC's threads are named its prefix plus "-cb-0" through
  // "-cb-3".
  return {thread_prefix(mac) + "-cb", kCallbackThreads, kBacklog, "callback backlog full, dropped "};
}

LaneOptions record_lane(std::string_view mac) {
  // A single thread keeps the data callback's records in arrival order, and its name takes no
  // number.
  return {thread_prefix(mac) + "-data", 1, kBacklog, "data callback backlog full, dropped "};
}

LaneOptions device_found_lane() {
  return {"Pravenor callback", 2, kFoundBacklog, "device-found callback backlog full, dropped ", "device lists"};
}

std::vector<std::string> lane_thread_names(const LaneOptions& options) {
  if (options.threads == 1) return {options.thread_name};
  std::vector<std::string> names;
  // For example, "X-cb" with 4 threads gives "X-cb-0" to "X-cb-3".
  for (std::size_t n = 0; n < options.threads; ++n) names.push_back(options.thread_name + "-" + std::to_string(n));
  return names;
}

std::string backlog_line(const LaneOptions& options, std::uint64_t drops) {
  // For example, 12 drops on a record lane give the lane's backlog text, then "12 records".
  return std::string(options.backlog_text) + std::to_string(drops) + " " + std::string(options.dropped);
}

}  // namespace sensor::core::profile
