/*
 * Maps a platform scan failure to a known missing-Bluetooth cause, and turns that cause into
 * advice text. missing_bluetooth tries the stack's unavailable reason first, then the D-Bus error
 * name, then the errno; the first match wins. scan_advice builds the advice for the cause and
 * appends the stack's own words when there are any.
 */
#include "core/worker/scan_advice.hpp"

#include <array>
#include <cerrno>

namespace sensor::core::worker {

namespace {

// Pairs one of the stack's names with the cause it stands for. A name matches only when it is
// exactly equal, case included.
struct ScanCause {
  std::string_view name;
  BluetoothMissing missing;
};

// The reasons of the BLE library's "Bluetooth not available" error, on every platform.
constexpr std::array kUnavailableReasons{
    ScanCause{"NO_BLUETOOTH", BluetoothMissing::Adapter},
    ScanCause{"NO_BLE_CENTRAL_ROLE", BluetoothMissing::Adapter},
    ScanCause{"POWERED_OFF", BluetoothMissing::PoweredOff},
    ScanCause{"DENIED_BY_USER", BluetoothMissing::Permission},
    ScanCause{"DENIED_BY_SYSTEM", BluetoothMissing::Permission},
    ScanCause{"DENIED_BY_UNKNOWN", BluetoothMissing::Permission},
};

// Linux: D-Bus answers for BlueZ.
constexpr std::array kDbusErrors{
    ScanCause{"org.freedesktop.DBus.Error.ServiceUnknown", BluetoothMissing::Service},
    ScanCause{"org.freedesktop.DBus.Error.NameHasNoOwner", BluetoothMissing::Service},
    ScanCause{"org.freedesktop.DBus.Error.NoServer", BluetoothMissing::Service},
    ScanCause{"org.freedesktop.DBus.Error.AccessDenied", BluetoothMissing::Permission},
    ScanCause{"org.bluez.Error.NotAuthorized", BluetoothMissing::Permission},
    ScanCause{"org.bluez.Error.NotPermitted", BluetoothMissing::Permission},
    ScanCause{"org.bluez.Error.NotReady", BluetoothMissing::PoweredOff},
};

// A linear search over a few entries. An empty name matches nothing, since no entry's name is
// empty.
template <std::size_t N>
std::optional<BluetoothMissing> scan_cause_named(const std::array<ScanCause, N>& causes, std::string_view name) {
  for (const ScanCause& cause : causes) {
    if (cause.name == name) return cause.missing;
  }
  return std::nullopt;
}

constexpr std::string_view kHostStackAdvice =
    "use the host stack on a USB Bluetooth dongle instead (SENSOR_SDK_BLE_BACKEND=bumble, with pip install "
    "'sensor[bumble]')";

}  // namespace

std::optional<BluetoothMissing> missing_bluetooth(const PlatformScanFailure& failure) {
  // When a failure carries both a reason and a D-Bus name, the reason decides.
  if (const auto missing = scan_cause_named(kUnavailableReasons, failure.unavailable)) return missing;
  if (const auto missing = scan_cause_named(kDbusErrors, failure.dbus_error)) return missing;
  // With no errno and no named match, the cause stays unknown.
  if (!failure.os_error) return std::nullopt;
  switch (*failure.os_error) {
    // The system bus's socket is missing or nobody listens on it: no D-Bus, so no BlueZ.
    case ENOENT:
    case ECONNREFUSED: return BluetoothMissing::Service;
    // EACCES and EPERM both read as a permission refusal.
    case EACCES:
    case EPERM: return BluetoothMissing::Permission;
    default: return std::nullopt;
  }
}

std::string scan_advice(BluetoothMissing missing, std::string_view original) {
  std::string advice;
  switch (missing) {
    case BluetoothMissing::Service:
      advice =
          "the system's Bluetooth service is not running (on Linux, BlueZ over D-Bus): start it (sudo systemctl "
          "start bluetooth), or " +
          std::string(kHostStackAdvice);
      break;
    case BluetoothMissing::Adapter:
      // The Service, Adapter and Permission advice end with the host-stack alternative; the
      // PoweredOff advice only asks to switch Bluetooth on.
      advice = "no Bluetooth adapter was found: plug one in, or " + std::string(kHostStackAdvice);
      break;
    case BluetoothMissing::PoweredOff: advice = "the Bluetooth adapter is switched off: switch Bluetooth on"; break;
    case BluetoothMissing::Permission:
      advice =
          "this program may not use Bluetooth: allow it in the system's Bluetooth or privacy settings (on Linux, "
          "the D-Bus policy of BlueZ), or " +
          std::string(kHostStackAdvice);
      break;
  }
  // With an empty original, the advice stands alone. Otherwise, for example, PoweredOff with
  // "adapter off" ends in " [the platform stack said: adapter off]".
  if (original.empty()) return advice;
  return advice + " [the platform stack said: " + std::string(original) + "]";
}

}  // namespace sensor::core::worker
