/*
 * Classifies USB devices as Bluetooth controllers by their class triple or by a fixed list of ids.
 * It turns matches into monikers, numbering ids that repeat by their position among the equal ids.
 */
#include "core/ble_backend/dongle_specs.hpp"

#include <algorithm>
#include <cstdio>

namespace sensor::core::ble_backend {

bool is_known_dongle(UsbIds ids) { return std::ranges::find(kKnownDongleIds, ids) != std::end(kKnownDongleIds); }

bool is_bluetooth_hci(const UsbClassCodes& codes) {
  if (codes.device == kBluetoothHciClass) return true;
  // Interface settings are consulted only when the device class defers to its interfaces and they
  // could be read.
  if (codes.device.class_code != kUsbClassPerInterface || !codes.interface_settings) return false;
  return std::ranges::find(*codes.interface_settings, kBluetoothHciClass) != codes.interface_settings->end();
}

std::vector<std::string> dongle_specs(const std::vector<DongleMatch>& matches) {
  std::vector<std::string> specs;
  specs.reserve(matches.size());
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const UsbIds ids = matches[i].ids;
    const auto same = [ids](const DongleMatch& m) { return m.ids == ids; };
    const auto total = std::ranges::count_if(matches, same);
    // Counts equal ids earlier in the list, so three matches with the same ids get #0, #1 and #2
    // in list order; a lone one gets no suffix.
    const auto before = std::count_if(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(i), same);
    char text[32];
    // Vendor and product as four lowercase hex digits each, zero-padded; the longest text fits the
    // 32-byte buffer.
    std::snprintf(text, sizeof text, "usb:%04x:%04x", ids.vendor, ids.product);
    std::string moniker = text;
    if (total > 1) moniker += "#" + std::to_string(before);
    if (!matches[i].is_hci) moniker += "!";
    specs.push_back(std::move(moniker));
  }
  return specs;
}

}  // namespace sensor::core::ble_backend
