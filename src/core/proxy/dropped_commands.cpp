/*
 * Each kind keeps its own DropReport and a flag saying whether a line of it was logged. dropped,
 * due and pending each ask that report for a count and build one line from it.
 */
#include "core/proxy/dropped_commands.hpp"

namespace sensor::core::proxy {

std::optional<std::string> DroppedCommands::dropped(std::string_view kind, Clock::time_point now) {
  auto found = kinds_.find(kind);
  if (found == kinds_.end()) {
    // Once the map holds kMaxKinds kinds, a new kind is folded into "other". If "other" is not
    // there yet it takes a slot too, so the map can hold kMaxKinds + 1 entries.
    if (kinds_.size() >= kMaxKinds) kind = "other";
    found = kinds_.try_emplace(std::string(kind)).first;
  }
  const std::uint64_t count = found->second.report.note_drop(now);
  // A count of zero from note_drop means no line is due now.
  if (count == 0) return std::nullopt;
  return line(found->first, found->second, count);
}

std::vector<std::string> DroppedCommands::due(Clock::time_point now) {
  std::vector<std::string> lines;
  for (auto& [kind, counted] : kinds_) {
    if (const std::uint64_t count = counted.report.take_due(now)) lines.push_back(line(kind, counted, count));
  }
  return lines;
}

std::vector<std::string> DroppedCommands::pending() {
  std::vector<std::string> lines;
  for (auto& [kind, counted] : kinds_) {
    if (const std::uint64_t count = counted.report.take_pending()) lines.push_back(line(kind, counted, count));
  }
  return lines;
}

std::string DroppedCommands::line(std::string_view kind, Kind& counted, std::uint64_t count) {
  // With a lane bound of 64, a second line for "scan" reads "Command queue full (64 commands wait
  // for the worker): 3 more scan commands dropped".
  const bool more = counted.said;
  counted.said = true;
  return "Command queue full (" + std::to_string(lane_bound_) +
         " commands wait for the worker): " + std::to_string(count) + (more ? " more " : " ") + std::string(kind) +
         (count == 1 ? " command" : " commands") + " dropped";
}

}  // namespace sensor::core::proxy
