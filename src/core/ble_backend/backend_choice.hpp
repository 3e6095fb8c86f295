// The choice between the platform BLE stack and the user-space host stack on USB
// dongles. Every failure on the host-stack path falls back to the platform stack
// with one warning; nothing here raises.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/log_sink.hpp"

namespace sensor::core::ble_backend {

inline constexpr const char* kBackendEnv = "SENSOR_SDK_BLE_BACKEND";
inline constexpr const char* kTransportEnv = "SENSOR_SDK_BUMBLE_TRANSPORT";

// What the choice reads and does, supplied by the module layer. The texts arrive
// already trimmed (and the mode lower-cased) by the host's own text operations.
struct BackendChoiceInputs {
  std::string mode;       // the backend variable: "ziziv", "bumble", "" (automatic) or anything else
  std::string transport;  // the transport variable; non-empty names the one moniker
  std::string platform;   // the operating system's name, "Darwin" on macOS
  // An error text when the adapter or the host stack cannot be loaded, for any reason.
  std::function<std::optional<std::string>()> load_host_stack;
  std::function<std::vector<std::string>()> detect_dongles;
  // An error text when the adapter cannot make a transport of this moniker.
  std::function<std::optional<std::string>(const std::string&)> check_spec;
  // An error text when an installer of the host-stack corrections failed.
  std::function<std::optional<std::string>()> install_corrections;
};

// The transport specs for host mode, or nullopt for the platform stack.
std::optional<std::vector<std::string>> choose_backend(const BackendChoiceInputs& inputs, LogSink* log);

}  // namespace sensor::core::ble_backend
