// Finds the Bluetooth dongles on a USB bus and names each by its transport moniker.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ble_backend/usb_bus.hpp"
#include "core/log_sink.hpp"

namespace sensor::core::ble_backend {

inline constexpr const char* kBackendLogTag = "Gavrin";

// Specs in bus order. Any failure of the bus or of reading a device's ids logs one
// warning and gives no moniker at all; a dongle this process cannot open is left out.
std::vector<std::string> detect_dongle_specs(const std::function<std::unique_ptr<UsbBus>()>& open_bus, LogSink* log);

// The list as Python writes it: ['a', 'b'].
std::string spec_list_text(const std::vector<std::string>& specs);

}  // namespace sensor::core::ble_backend
