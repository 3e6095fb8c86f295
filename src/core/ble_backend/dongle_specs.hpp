// Which USB devices are Bluetooth dongles, and the transport moniker text of each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sensor::core::ble_backend {

struct UsbClassTriple {
  std::uint8_t class_code = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  friend bool operator==(const UsbClassTriple&, const UsbClassTriple&) = default;
};

inline constexpr std::uint8_t kUsbClassWirelessController = 0xE0;
inline constexpr std::uint8_t kUsbSubclassRfController = 0x01;
inline constexpr std::uint8_t kUsbProtocolBluetoothPrimary = 0x01;
inline constexpr std::uint8_t kUsbClassPerInterface = 0x00;
inline constexpr UsbClassTriple kBluetoothHciClass{kUsbClassWirelessController, kUsbSubclassRfController,
                                                   kUsbProtocolBluetoothPrimary};

struct UsbIds {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  friend bool operator==(const UsbIds&, const UsbIds&) = default;
};

// Dongles known to be Bluetooth controllers whatever class codes they announce.
inline constexpr UsbIds kKnownDongleIds[] = {{0x10D7, 0xB012}, {0x33FA, 0x0012}};

bool is_known_dongle(UsbIds ids);

// The class codes of one device as its descriptors give them. `interface_settings`
// lists every alternate setting of every interface of every configuration, in the
// device's order; nullopt when the descriptors could not be read.
struct UsbClassCodes {
  UsbClassTriple device;
  std::optional<std::vector<UsbClassTriple>> interface_settings;
};

// HCI by the device triple, or (device class 0x00 only) by any interface setting.
// Unreadable interface descriptors count as not HCI.
bool is_bluetooth_hci(const UsbClassCodes& codes);

struct DongleMatch {
  UsbIds ids;
  bool is_hci = false;
};

// "usb:vvvv:pppp", "#n" when the ids occur more than once, "!" when not HCI.
std::vector<std::string> dongle_specs(const std::vector<DongleMatch>& matches);

}  // namespace sensor::core::ble_backend
