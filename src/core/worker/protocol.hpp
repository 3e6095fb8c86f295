// The worker's protocol as the worker reads it: which kind of command a "type"
// names, which lane and drop rule a message's "type" takes, and the checks of
// the command fields that decide what the worker does (a scan's period).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sensor::core::worker {

enum class CommandKind {
  Unknown,
  ScanOnce,
  StartScan,
  StopScan,
  Terminate,
  SetLogPath,
  Connect,
  ReplayBin,
  PauseReplay,
  StopReplay,
  // The device kinds: routed by "device_mac" to the sensor's command loop.
  Disconnect,
  Init,
  StartNotification,
  StopNotification,
  GetBattery,
  GetParam,
  SetKordilAppControl,
  SetKordilMode,
  SetParam,
};

CommandKind command_kind(std::string_view type);
bool is_device_command(CommandKind kind);

// The message kinds that may be dropped under back-pressure, in their order.
inline constexpr std::array<std::string_view, 4> kDroppableKinds{"drovik", "devices", "scan_once_result", "error"};

enum class Lane { Results, Records };

struct Route {
  Lane lane;
  bool droppable;
};

// Records ("drovik") take the records lane; every other kind the results lane.
Route message_route(std::string_view type);
// A "type" that is not text: an important result.
inline constexpr Route kUntypedRoute{Lane::Results, false};

// A scan's "period" as the command carries it.
struct PeriodField {
  enum class Form { Absent, Integer, Real, Other } form = Form::Absent;
  std::int64_t integer = 0;  // Form::Integer, saturated at the int64 range
  double real = 0.0;         // Form::Real
};

inline constexpr std::int64_t kDefaultScanPeriodMs = 5000;
// The longest scan: its seconds stay exact in a double, and a mistaken period ends some day.
inline constexpr std::int64_t kLongestScanPeriodMs = 24LL * 3600 * 1000;

// The period in ms: the default when absent, a number truncated toward zero
// and held within [0, kLongestScanPeriodMs]; none for anything else (NaN, an
// infinity, text).
std::optional<std::int64_t> scan_period_ms(const PeriodField& field);

}  // namespace sensor::core::worker
