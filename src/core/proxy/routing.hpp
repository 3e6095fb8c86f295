// Where the proxy's intake sends each message of the worker, by its "type",
// and what it remembers of the sensors' links so that a worker that dies
// unexpectedly can be reported to every sensor it held.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sensor::core::proxy {

enum class Route {
  ScanOnce,       // on_scan_once_result(msg)
  Devices,        // on_scan_result(msg)
  BackendInfo,    // on_backend_info(msg)
  CommandResult,  // the waiting command, if any
  Device,         // on_device_message(msg["device_mac"], msg)
  Records,        // a batch: each of its "drovik" messages as Device
  Drop,           // any other kind, "chip_type" included: the worker never sends one
};

Route route_of(std::string_view type);

// The sensors whose last reported state was not "Disconnected". Bounded: MACs
// come from the worker, and past the bound a new MAC is not remembered (a real
// worker holds a few sensors, not thousands). Not thread-safe: the intake's
// thread alone uses it.
class LiveLinks {
 public:
  static constexpr std::size_t kCapacity = 1024;

  // A "state_changed" message: `state` for `mac`.
  void note(std::string_view mac, std::string_view state);
  // The MACs still linked, in MAC order; forgets them.
  std::vector<std::string> take();
  std::size_t size() const { return links_.size(); }

 private:
  std::set<std::string, std::less<>> links_;
};

// A message the proxy makes for one sensor: {"type": type, "device_mac": mac, field: value}.
struct DeviceNotice {
  std::string type;
  std::string mac;
  std::string_view field;
  std::string value;
};

// What the proxy tells of a worker that ended unexpectedly: its log line, and
// for each sensor it held, in order, "Disconnected" and an error carrying that line.
struct WorkerDeath {
  std::string text;
  std::vector<DeviceNotice> notices;
};

// `exit_code`: the text of the worker's exit code ("None" when it has none).
WorkerDeath worker_death(std::string_view exit_code, const std::vector<std::string>& held);

// What each command still waiting on a worker that ended is answered, in the shape of the worker's own failure
// answers, so that its caller says why it failed: "success" false, this "result" (the text that a text operation
// returns) and the death's text as its "error" (what a failed operation's warning names).
inline constexpr std::string_view kWorkerEndedResult = "Error: BLE worker process ended";

}  // namespace sensor::core::proxy
