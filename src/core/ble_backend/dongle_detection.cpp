/*
 * Opens the bus and keeps each device that is HCI by its class codes or has known ids. It names
 * the kept devices with dongle_specs, then drops those the process cannot open, with one warning
 * each. An exception from opening the bus, listing devices or reading ids gives an empty list and
 * one warning. Monikers are numbered before the drop, so a '#n' suffix keeps the index it had
 * among all matches.
 */
#include "core/ble_backend/dongle_detection.hpp"

namespace sensor::core::ble_backend {
namespace {

struct Found {
  DongleMatch match;
  bool can_open = true;
};

std::vector<Found> find_dongles(UsbBus& bus) {
  std::vector<Found> found;
  for (const auto& device : bus.devices()) {
    const UsbIds ids = device->ids();
    bool hci = false;
    try {
      hci = is_bluetooth_hci(device->class_codes());
    } catch (const UsbError&) {
      hci = false;  // unreadable class codes: kept only when the ids are known
    }
    // Entries of found keep bus order and line up one-to-one with the specs built from them later.
    if (hci || is_known_dongle(ids)) found.push_back({{ids, hci}, device->can_open()});
  }
  return found;
}

// One text as Python's repr() writes it.
std::string quoted(const std::string& text) {
  const bool has_single = text.find('\'') != std::string::npos;
  // Double quotes only when the text has a single quote and no double quote. For example, it's
  // gives "it's", while a'b"c stays in single quotes with its single quote escaped.
  const char quote = has_single && text.find('"') == std::string::npos ? '"' : '\'';
  std::string out(1, quote);
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Only the chosen quote is escaped; every other character, apart from the four above, is
        // copied unchanged.
        if (c == quote) out += '\\';
        out += c;
    }
  }
  return out + quote;
}

}  // namespace

std::string spec_list_text(const std::vector<std::string>& specs) {
  std::string text = "[";
  for (std::size_t i = 0; i < specs.size(); ++i) text += (i ? ", " : "") + quoted(specs[i]);
  return text + "]";
}

std::vector<std::string> detect_dongle_specs(const std::function<std::unique_ptr<UsbBus>()>& open_bus, LogSink* log) {
  std::vector<Found> found;
  try {
    const std::unique_ptr<UsbBus> bus = open_bus();
    found = find_dongles(*bus);
  } catch (const std::exception& error) {
    log_lazily(log, LogLevel::Warning, kBackendLogTag,
               [&] { return std::string("USB dongle detection failed: ") + error.what(); });
    return {};
  }
  std::vector<DongleMatch> matches;
  for (const Found& f : found) matches.push_back(f.match);
  const std::vector<std::string> all = dongle_specs(matches);
  std::vector<std::string> specs;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // found and all share indexes, since dongle_specs returns one spec per match in order.
    if (found[i].can_open) {
      specs.push_back(all[i]);
    } else {
      log_lazily(log, LogLevel::Warning, kBackendLogTag,
                 [&] { return "USB Bluetooth dongle " + all[i] + " cannot be opened by this process, left out"; });
    }
  }
  if (!specs.empty()) {
    log_lazily(log, LogLevel::Info, kBackendLogTag,
               [&] { return "USB Bluetooth dongles detected: " + spec_list_text(specs); });
  }
  return specs;
}

}  // namespace sensor::core::ble_backend
