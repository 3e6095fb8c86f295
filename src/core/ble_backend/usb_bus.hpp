// The USB bus as dongle detection sees it: a list of devices whose ids and class
// codes can be read. The real bus is libusb's; tests supply their own.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ble_backend/dongle_specs.hpp"

namespace sensor::core::ble_backend {

// A failure of the bus itself or of reading a device's ids: detection gives up.
class UsbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  virtual UsbIds ids() const = 0;                 // throws UsbError
  virtual UsbClassCodes class_codes() const = 0;  // throws UsbError: counts as not HCI
  // False when this process may not open the device (permissions, a bound driver).
  virtual bool can_open() const = 0;
};

class UsbBus {
 public:
  virtual ~UsbBus() = default;
  // Devices that could be listed, in the bus's order; throws UsbError.
  virtual std::vector<std::unique_ptr<UsbDevice>> devices() = 0;
};

// libusb-1.0: a context per bus object, closed with it.
std::unique_ptr<UsbBus> open_libusb_bus();  // throws UsbError

}  // namespace sensor::core::ble_backend
