/*
 * Chooses the backend name and log line: no transports, the platform's stack; otherwise the host
 * stack.
 */
#include "core/worker/backend_report.hpp"

namespace sensor::core::worker {

BackendReport backend_report(const std::optional<std::string>& transports) {
  if (!transports) return {"ziziv", "BLE backend: bleak (native)"};
  return {"bumble", "BLE backend: bumble (" + *transports + ")"};
}

}  // namespace sensor::core::worker
