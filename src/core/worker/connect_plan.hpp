// A sensor's connect as the worker runs it under the sensor's connect lock:
// the checks before any attempt, in their order, each refused with an answer
// of its own, and what follows the device object's connect. A failed attempt
// gives its dongle back and leaves no link open, and its failed answer comes
// after the sensor's "Disconnected".
#pragma once

#include <array>
#include <string_view>

namespace sensor::core::worker {

enum class ConnectCheck {
  LoopsReady,     // the sensor's command and data loops, and the shared loop, exist
  SensorService,  // the service data names one of the sensor services
  DeviceScanned,  // a scan of this worker saw the sensor
  DongleFree,     // on the host stack, a dongle was assigned to the connection
};

// In their order: a dongle is assigned only once everything else holds.
inline constexpr std::array kConnectChecks{ConnectCheck::LoopsReady, ConnectCheck::SensorService,
                                           ConnectCheck::DeviceScanned, ConnectCheck::DongleFree};

// The failed answer's "result" when `check` does not hold.
std::string_view connect_refusal(ConnectCheck check);

enum class LinkOutcome {
  Up,            // connected, and its client says so: the sensor is entered
  Failed,        // the device object's connect raised: it closed what it opened itself
  NotConnected,  // it returned, but its client is not connected
  CutOff,        // cancelled (the connect limit) or interrupted
};

struct AfterLink {
  bool close_link = false;      // the device object's disconnect, bounded
  bool close_quietly = false;   // a failed or cancelled close passes silently; else a failure is logged
  bool release_dongle = false;  // the connection's dongle given back
  bool answer_failure = false;  // "Disconnected", then the failed answer
  std::string_view result;      // that answer's "result"; empty: the failure's own text
  bool pass_on = false;         // the cut-off goes on once the rest is done
};

AfterLink after_link(LinkOutcome outcome);

}  // namespace sensor::core::worker
