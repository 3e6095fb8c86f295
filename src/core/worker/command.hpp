// A worker command as the dispatcher acts on it, read once from its map: the
// kind, and the fields that decide what happens to it. The map stays the
// command's view for its handler and its answer: what goes on to Python as it
// stands (the MAC as a key, a scan's id, a log path, a pause's flag) is not
// read here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/worker/protocol.hpp"

namespace sensor::core::worker {

// The fields of a command map as its intake found them.
struct CommandView {
  std::optional<std::string_view> type;  // "type", when it is exact text
  PeriodField period;                    // "period", read for the scan kinds
};

// An unknown kind: nothing is done and nothing is answered.
struct Ignored {};
// Ends the discoveries whose caller has gone (the one-shot scan its "scan_id" names, else the periodic ones);
// not answered.
struct StopScan {};
struct Terminate {};
// Its "path" goes to the worker's log as the map carries it.
struct SetLogPath {};
struct Scan {
  bool once = false;                      // "scan_once"; else "start_scan"
  std::optional<std::int64_t> period_ms;  // none: a period that is refused
};
struct ReplayControl {
  bool stop = false;  // "stop_replay_bin"; else "pause_replay_bin"
};
// Awaited in the command's own task; its handler answers.
struct Connect {};
struct ReplayBin {};
// Run on the sensor's command loop under the device command limit.
struct DeviceCommand {
  CommandKind kind = CommandKind::Unknown;
  std::string type;  // as log lines name it
};

using Command =
    std::variant<Ignored, Terminate, SetLogPath, Scan, StopScan, ReplayControl, Connect, ReplayBin, DeviceCommand>;

Command parse_command(const CommandView& view);

// The text of a scan's refusal: "scan_once failed: invalid period".
std::string invalid_period_text(const Scan& scan);

}  // namespace sensor::core::worker
