// The worker's first message, "backend_info", names the BLE stack it drives:
// the platform's stack, or the host stack over its dongles' transports.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sensor::core::worker {

struct BackendReport {
  std::string_view backend;  // the message's "backend"
  std::string log;           // the worker's log line
};

// `transports`: the host stack's transports as shown (none: the platform's stack).
BackendReport backend_report(const std::optional<std::string>& transports);

}  // namespace sensor::core::worker
