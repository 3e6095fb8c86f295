// Fire-and-forget commands that found the command lane full, counted by kind
// and said in one line per kind with the count: the first drop of a kind at
// once, later ones summed and said at most once per interval, the rest once
// the lane takes a command again after the interval, and everything left when
// the proxy stops, so that no drop stays unsaid. A flood of calls on a worker
// that reads nothing gives a few lines, not one per command.
// Not thread-safe: the owner serialises the calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/drop_report.hpp"

namespace sensor::core::proxy {

class DroppedCommands {
 public:
  using Clock = DropReport::Clock;
  static constexpr std::chrono::seconds kInterval{5};
  // Kinds counted apart; the drops of any further kind are counted as "other" (command kinds are the SDK's own).
  static constexpr std::size_t kMaxKinds = 16;

  // `lane_bound`: the commands that wait in the full lane, for the lines.
  explicit DroppedCommands(std::size_t lane_bound) : lane_bound_(lane_bound) {}

  // One command of `kind` dropped at `now`: the line to log now, if one is due.
  std::optional<std::string> dropped(std::string_view kind, Clock::time_point now);
  // The lane took a command at `now`: the lines of the drops not said yet whose interval has passed.
  std::vector<std::string> due(Clock::time_point now);
  // Every drop not said yet, whatever the interval.
  std::vector<std::string> pending();

 private:
  struct Kind {
    DropReport report{kInterval};
    bool said = false;  // a line of this kind was logged before
  };

  std::string line(std::string_view kind, Kind& counted, std::uint64_t count);

  std::size_t lane_bound_;
  std::map<std::string, Kind, std::less<>> kinds_;
};

}  // namespace sensor::core::proxy
