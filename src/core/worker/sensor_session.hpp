// A sensor's session as the worker reports it, apart from its maps and loops:
// the states it publishes, whether a disconnect finds a link to take down,
// what a cleanup acts on, what a connect whose limit ran out answers, and the
// log lines of a connect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sensor::core::worker {

// The raw notifications of a connection that its data loop has not taken yet.
inline constexpr std::int64_t kRawQueueSize = 2000;

enum class SensorState { Connected, Ready, Disconnecting, Disconnected };

// The state's text in `_device_states` and in "state_changed".
std::string_view state_text(SensorState state);

// Whether a disconnect takes a link down: the sensor's state (none: it has
// none) is Connected or Ready. Otherwise it only ends pending reconnects.
bool holds_link(std::optional<SensorState> state);

// What a cleanup of the sensor does. `user`: a user's disconnect; `entered`: a
// device object is in the connected map; `its_own`: that object is the one
// the cleanup belongs to (always so for a cleanup bound to none).
struct CleanupScope {
  bool runs = false;    // false: a late link-loss cleanup of an older connection, which does nothing
  bool linked = false;  // the steps act on the entered device object
};
CleanupScope cleanup_scope(bool user, bool entered, bool its_own);

// A connect whose limit ran out answers "Connect timeout"; "Disconnected" comes
// first unless an earlier connect that this one waited behind entered the sensor.
inline constexpr std::string_view kConnectTimeout = "Connect timeout";
bool timeout_reports_disconnected(bool entered);

enum class ConnectEvent {
  Returned,    // the device object's connect returned
  LinkFailed,  // the device object's connect raised
  Entered,     // the sensor is entered: its answer follows
  Failed,      // the procedure failed past the link
  TimedOut,    // the connect limit ran out
};
// The connect's log line for the sensor `mac`.
std::string connect_log(ConnectEvent event, std::string_view mac);

}  // namespace sensor::core::worker
