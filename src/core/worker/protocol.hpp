// The worker's protocol as the worker reads it: its commands, which kind of
// command a "type" names and who runs it, which lane and drop rule a message's
// "type" takes, and the checks of the command fields that decide what the
// worker does (a scan's period).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

namespace sensor::core::worker {

// Every command the worker reads, one row each: its kind and its "type"; a
// device command also names the worker's method that runs it. The dispatcher
// runs a COMMAND itself; a DEVICE_COMMAND goes by "device_mac" to its sensor's
// command loop, under the device command limit. The kinds, their types, which
// of them are device commands and the methods' names all come from these rows,
// and the worker module's table of device handlers must match them to build.
#define SENSOR_WORKER_COMMANDS(COMMAND, DEVICE_COMMAND)                                       \
  COMMAND(ScanOnce, "scan_once")                                                              \
  COMMAND(StartScan, "start_scan")                                                            \
  COMMAND(StopScan, "stop_scan")                                                              \
  COMMAND(Terminate, "terminate")                                                             \
  COMMAND(SetLogPath, "set_log_path")                                                         \
  COMMAND(Connect, "connect")                                                                 \
  COMMAND(ReplayBin, "replay_bin")                                                            \
  COMMAND(PauseReplay, "pause_replay_bin")                                                    \
  COMMAND(StopReplay, "stop_replay_bin")                                                      \
  DEVICE_COMMAND(Disconnect, "disconnect", "_do_disconnect")                                  \
  DEVICE_COMMAND(Init, "init", "_do_init")                                                    \
  DEVICE_COMMAND(StartNotification, "start_notification", "_do_start_notification")           \
  DEVICE_COMMAND(StopNotification, "stop_notification", "_do_stop_notification")              \
  DEVICE_COMMAND(GetBattery, "get_battery", "_do_get_battery")                                \
  DEVICE_COMMAND(GetParam, "get_param", "_do_get_param")                                      \
  DEVICE_COMMAND(SetKordilAppControl, "set_kordil_app_control", "_do_set_kordil_app_control") \
  DEVICE_COMMAND(SetKordilMode, "set_kordil_mode", "_do_set_kordil_mode")                     \
  DEVICE_COMMAND(SetParam, "set_param", "_do_set_param")

// The parts of a row that each expansion below takes.
#define SENSOR_WORKER_KIND(kind, ...) kind,
#define SENSOR_WORKER_NO_HANDLER(kind, type)
#define SENSOR_WORKER_HANDLER_NAME(kind, type, method) inline constexpr char kind[] = method;
#define SENSOR_WORKER_ENTRY(kind, type) {CommandKind::kind, type, false, nullptr},
#define SENSOR_WORKER_DEVICE_ENTRY(kind, type, method) {CommandKind::kind, type, true, handler_name::kind},

enum class CommandKind { Unknown, SENSOR_WORKER_COMMANDS(SENSOR_WORKER_KIND, SENSOR_WORKER_KIND) };

// Each device command's method name, as an array that a template may take.
namespace handler_name {
SENSOR_WORKER_COMMANDS(SENSOR_WORKER_NO_HANDLER, SENSOR_WORKER_HANDLER_NAME)
}  // namespace handler_name

struct CommandEntry {
  CommandKind kind;
  std::string_view type;
  // Said apart from the handler: with the sanitizers on, a compiler may not compare its address with null in a
  // constant expression.
  bool device;
  const char* handler;  // a device command's method; null for one the dispatcher runs
};

// The rows in the order of their kinds: kind k's entry is kCommands[k - 1].
inline constexpr CommandEntry kCommands[] = {SENSOR_WORKER_COMMANDS(SENSOR_WORKER_ENTRY, SENSOR_WORKER_DEVICE_ENTRY)};

#undef SENSOR_WORKER_KIND
#undef SENSOR_WORKER_NO_HANDLER
#undef SENSOR_WORKER_HANDLER_NAME
#undef SENSOR_WORKER_ENTRY
#undef SENSOR_WORKER_DEVICE_ENTRY

// Whether a kind has a row: not Unknown, nor a value that is no kind. (Asked
// apart from the row itself: with the sanitizers on, the compiler takes a
// row's address compared with null for no constant expression.)
constexpr bool has_entry(CommandKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index >= 1 && index <= std::size(kCommands);
}

// The row of a kind that has one.
constexpr const CommandEntry& command_entry(CommandKind kind) { return kCommands[static_cast<std::size_t>(kind) - 1]; }

CommandKind command_kind(std::string_view type);

// A kind's "type"; empty for Unknown.
constexpr std::string_view command_type(CommandKind kind) {
  return has_entry(kind) ? command_entry(kind).type : std::string_view();
}

constexpr bool is_device_command(CommandKind kind) { return has_entry(kind) && command_entry(kind).device; }

// The device commands that act on the sensor's stream take turns: each runs
// once the one before it has ended, so that what one answers still holds when
// the next begins and none reads a state that another is changing.
constexpr bool takes_stream_turn(CommandKind kind) {
  switch (kind) {
    case CommandKind::Disconnect:
    case CommandKind::Init:
    case CommandKind::StartNotification:
    case CommandKind::StopNotification:
    case CommandKind::SetParam: return true;
    default: return false;
  }
}

// The device commands, in the rows' order.
inline constexpr std::size_t kDeviceCommandCount = [] {
  std::size_t count = 0;
  for (const CommandEntry& entry : kCommands) count += entry.device;
  return count;
}();
inline constexpr std::array<CommandKind, kDeviceCommandCount> kDeviceCommands = [] {
  std::array<CommandKind, kDeviceCommandCount> kinds{};
  std::size_t next = 0;
  for (const CommandEntry& entry : kCommands) {
    if (entry.device) kinds[next++] = entry.kind;
  }
  return kinds;
}();

// A device command's place in kDeviceCommands; none for another kind.
constexpr std::optional<std::size_t> device_index(CommandKind kind) {
  for (std::size_t i = 0; i < kDeviceCommands.size(); ++i) {
    if (kDeviceCommands[i] == kind) return i;
  }
  return std::nullopt;
}

// Device command Kind's method name, for a template that takes it.
template <CommandKind Kind>
  requires(is_device_command(Kind))
inline constexpr const char* kHandlerName = command_entry(Kind).handler;

// Whether a table of rows with a `kind` (a module's device handlers) holds
// every device command once, in kDeviceCommands' order, and nothing else. The
// module asserts it when it is built, so that a device command without its
// handler, or a handler of a kind that is none, does not build.
template <typename Rows>
constexpr bool matches_device_commands(const Rows& rows) {
  if (std::size(rows) != kDeviceCommandCount) return false;
  for (std::size_t i = 0; i < kDeviceCommandCount; ++i) {
    if (rows[i].kind != kDeviceCommands[i]) return false;
  }
  return true;
}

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
