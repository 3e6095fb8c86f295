// What a scan that the platform's Bluetooth stack refused tells the user to do,
// for the causes a user can act on: no Bluetooth service, no adapter, an adapter
// switched off, no permission. The stack names the cause only in its own terms
// (an errno, a D-Bus error's name, its reason why Bluetooth is unavailable);
// its words stay in the answer after the advice.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sensor::core::worker {

struct PlatformScanFailure {
  std::optional<int> os_error;  // the errno of an OSError
  std::string dbus_error;       // a D-Bus error's name ("org.bluez.Error.NotReady")
  std::string unavailable;      // the stack's reason why Bluetooth is unavailable ("POWERED_OFF")
};

enum class BluetoothMissing { Service, Adapter, PoweredOff, Permission };

// The cause, when it is one of the known ones.
std::optional<BluetoothMissing> missing_bluetooth(const PlatformScanFailure& failure);

// The text of the failed scan's answer, after "scan_once failed: ": what is missing and what to do, then the
// stack's own text.
std::string scan_advice(BluetoothMissing missing, std::string_view original);

}  // namespace sensor::core::worker
