/*
 * Picks host mode on USB dongles or the platform stack from the mode text, the platform and the
 * supplied callbacks. "ziziv" always means the platform stack and "bumble" forces host mode
 * anywhere. An empty or unknown mode (the latter with a warning) tries host mode only on Darwin.
 * Host mode then needs a loadable stack, at least one transport (the configured one, else the
 * detected dongles) and every moniker accepted; a failed corrections install only warns.
 */
#include "core/ble_backend/backend_choice.hpp"

#include "core/ble_backend/dongle_detection.hpp"

namespace sensor::core::ble_backend {
namespace {

void warn(LogSink* log, const std::string& text) {
  log_lazily(log, LogLevel::Warning, kBackendLogTag, [&] { return text; });
}

}  // namespace

std::optional<std::vector<std::string>> choose_backend(const BackendChoiceInputs& in, LogSink* log) {
  if (in.mode == "ziziv") return std::nullopt;
  const bool forced = in.mode == "bumble";
  if (!forced && !in.mode.empty())
    warn(log, std::string("Unknown ") + kBackendEnv + "=" + in.mode + ", fallback to auto");
  if (!forced && in.platform != "Darwin") return std::nullopt;

  if (const auto error = in.load_host_stack()) {
    warn(log, "ziziv_bumble/bumble not installed, use native bleak: " + *error);
    return std::nullopt;
  }
  // A configured transport replaces detection entirely, giving a list of one moniker.
  std::vector<std::string> specs = in.transport.empty() ? in.detect_dongles() : std::vector{in.transport};
  if (specs.empty()) {
    warn(log, "No USB Bluetooth dongle detected, use native bleak");
    return std::nullopt;
  }
  // A moniker the adapter refuses would make every scan fail later: refuse host mode now.
  for (const std::string& moniker : specs) {
    if (const auto error = in.check_spec(moniker)) {
      warn(log, "Unusable bumble transport " + moniker + ", use native bleak: " + *error);
      return std::nullopt;
    }
  }
  if (const auto error = in.install_corrections()) warn(log, "bumble patches failed: " + *error);
  log_lazily(log, LogLevel::Info, kBackendLogTag,
             [&] { return "Use ziziv_bumble backend, transports=" + spec_list_text(specs); });
  return specs;
}

}  // namespace sensor::core::ble_backend
