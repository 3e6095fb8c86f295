/*
 * Maps a message's "type" to its route by searching a fixed table, and tracks which sensors are
 * still linked from their "state_changed" messages. For a worker that died, it builds the log line
 * plus notices for each held MAC.
 */
#include "core/proxy/routing.hpp"

#include <utility>

#include "core/worker/record_batch.hpp"

namespace sensor::core::proxy {

namespace {

namespace worker = core::worker;

struct Kind {
  std::string_view type;
  Route route;
};

constexpr Kind kKinds[] = {
    {"scan_once_result", Route::ScanOnce},
    {"devices", Route::Devices},
    {"backend_info", Route::BackendInfo},
    {"command_result", Route::CommandResult},
    {"state_changed", Route::Device},
    {"power_changed", Route::Device},
    {"drovik", Route::Device},
    {"error", Route::Device},
    {worker::kRecordBatchKind, Route::Records},
};

}  // namespace

Route route_of(std::string_view type) {
  // Types not in the table fall to Route::Drop.
  for (const Kind& kind : kKinds) {
    if (kind.type == type) return kind.route;
  }
  return Route::Drop;
}

void LiveLinks::note(std::string_view mac, std::string_view state) {
  const auto at = links_.find(mac);
  // Only the exact text "Disconnected" unlinks a MAC. Any other state links it, unless it is
  // already present or the set is at kCapacity.
  if (state == "Disconnected") {
    if (at != links_.end()) links_.erase(at);
    return;
  }
  if (at == links_.end() && links_.size() < kCapacity) links_.emplace(mac);
}

std::vector<std::string> LiveLinks::take() {
  std::vector<std::string> macs;
  macs.assign(links_.begin(), links_.end());
  links_.clear();
  return macs;
}

WorkerDeath worker_death(std::string_view exit_code, const std::vector<std::string>& held) {
  WorkerDeath death;
  death.text = "BLE worker process ended unexpectedly (exit code ";
  death.text += exit_code;
  death.text += ")";
  // Each MAC gets two notices: with exit code "1" and held {A}, A gets "state_changed"
  // Disconnected, then "error" carrying the death text.
  death.notices.reserve(2 * held.size());
  for (const std::string& mac : held) {
    death.notices.push_back({"state_changed", mac, "state", "Disconnected"});
    death.notices.push_back({"error", mac, "message", death.text});
  }
  return death;
}

}  // namespace sensor::core::proxy
