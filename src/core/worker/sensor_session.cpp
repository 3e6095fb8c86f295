/*
 * Turns session states and connect events into the texts the worker publishes and logs, and a
 * cleanup's flags into what it acts on.
 */
#include "core/worker/sensor_session.hpp"

namespace sensor::core::worker {

std::string_view state_text(SensorState state) {
  switch (state) {
    case SensorState::Connected: return "Connected";
    case SensorState::Ready: return "Ready";
    case SensorState::Disconnecting: return "Disconnecting";
    case SensorState::Disconnected: return "Disconnected";
  }
  return {};
}

bool holds_link(std::optional<SensorState> state) {
  return state == SensorState::Connected || state == SensorState::Ready;
}

CleanupScope cleanup_scope(bool user, bool entered, bool its_own) {
  // Example: a link-loss cleanup (user false) for an entered sensor whose object belongs to
  // another connection gets runs false. A user's disconnect always runs, and acts on the device
  // only when the object is its own.
  const bool current = entered && its_own;
  return {.runs = user || current, .linked = current};
}

bool timeout_reports_disconnected(bool entered) { return !entered; }

std::string connect_log(ConnectEvent event, std::string_view mac) {
  const std::string name(mac);
  switch (event) {
    case ConnectEvent::Returned: return "zentor.connect returned: " + name;
    case ConnectEvent::LinkFailed: return "zentor.connect failed: " + name;
    case ConnectEvent::Entered: return "connect success, publishing result: " + name;
    case ConnectEvent::Failed: return "_do_connect failed: " + name;
    case ConnectEvent::TimedOut: return "_do_connect timeout: " + name;
  }
  return {};
}

}  // namespace sensor::core::worker
