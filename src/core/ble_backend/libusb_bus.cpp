/*
 * Implements the bus and device interfaces on libusb. The bus owns one libusb context, made in its
 * constructor and exited in its destructor. devices() wraps every listed device in an object that
 * holds its own reference, so the wrappers stay valid after the list is freed. Each query rereads
 * the device descriptor, and a failed read becomes UsbError carrying libusb's error name.
 */
#include <libusb.h>

#include <string>

#include "core/ble_backend/usb_bus.hpp"

namespace sensor::core::ble_backend {
namespace {

// The step, a colon, then libusb's name for the code, e.g. "listing the USB devices:
// LIBUSB_ERROR_NO_MEM".
std::string error_text(const char* step, int code) { return std::string(step) + ": " + libusb_error_name(code); }

class LibusbDevice final : public UsbDevice {
 public:
  // Takes its own reference so the device outlives libusb_free_device_list; the destructor drops
  // it.
  explicit LibusbDevice(libusb_device* device) : device_(libusb_ref_device(device)) {}
  ~LibusbDevice() override { libusb_unref_device(device_); }
  LibusbDevice(const LibusbDevice&) = delete;
  LibusbDevice& operator=(const LibusbDevice&) = delete;

  UsbIds ids() const override {
    const libusb_device_descriptor descriptor = read_descriptor();
    return {descriptor.idVendor, descriptor.idProduct};
  }

  UsbClassCodes class_codes() const override {
    const libusb_device_descriptor descriptor = read_descriptor();
    UsbClassCodes codes{{descriptor.bDeviceClass, descriptor.bDeviceSubClass, descriptor.bDeviceProtocol}, {}};
    // Interfaces are read only when the device class defers to them; otherwise interface_settings
    // stays nullopt.
    if (descriptor.bDeviceClass != kUsbClassPerInterface) return codes;
    std::vector<UsbClassTriple> settings;
    for (std::uint8_t c = 0; c < descriptor.bNumConfigurations; ++c) {
      libusb_config_descriptor* config = nullptr;
      // A configuration that cannot be read returns with interface_settings still nullopt,
      // discarding the settings gathered so far.
      if (libusb_get_config_descriptor(device_, c, &config) != LIBUSB_SUCCESS) return codes;
      for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
          const libusb_interface_descriptor& alt = interface.altsetting[a];
          settings.push_back({alt.bInterfaceClass, alt.bInterfaceSubClass, alt.bInterfaceProtocol});
        }
      }
      libusb_free_config_descriptor(config);
    }
    // Set only after every configuration was read.
    codes.interface_settings = std::move(settings);
    return codes;
  }

  // Opens and immediately closes the device, only to probe whether this process may open it.
  bool can_open() const override {
    libusb_device_handle* handle = nullptr;
    const int result = libusb_open(device_, &handle);
    if (result == LIBUSB_SUCCESS) {
      libusb_close(handle);
      return true;
    }
    // Other failures (busy, gone) may pass by the time the host stack opens it.
    return result != LIBUSB_ERROR_ACCESS && result != LIBUSB_ERROR_NOT_SUPPORTED;
  }

 private:
  libusb_device_descriptor read_descriptor() const {
    libusb_device_descriptor descriptor{};
    const int result = libusb_get_device_descriptor(device_, &descriptor);
    if (result != LIBUSB_SUCCESS) throw UsbError(error_text("reading the device descriptor", result));
    return descriptor;
  }

  libusb_device* device_;
};

class LibusbBus final : public UsbBus {
 public:
  LibusbBus() {
    const int result = libusb_init(&context_);
    if (result != LIBUSB_SUCCESS) throw UsbError(error_text("opening the USB context", result));
  }
  ~LibusbBus() override { libusb_exit(context_); }
  LibusbBus(const LibusbBus&) = delete;
  LibusbBus& operator=(const LibusbBus&) = delete;

  std::vector<std::unique_ptr<UsbDevice>> devices() override {
    libusb_device** list = nullptr;
    // A negative count is a libusb error code.
    const ssize_t count = libusb_get_device_list(context_, &list);
    if (count < 0) throw UsbError(error_text("listing the USB devices", static_cast<int>(count)));
    std::vector<std::unique_ptr<UsbDevice>> devices;
    try {
      // If wrapping throws, the list is freed with its references dropped before rethrowing.
      for (ssize_t i = 0; i < count; ++i) devices.push_back(std::make_unique<LibusbDevice>(list[i]));
    } catch (...) {
      libusb_free_device_list(list, 1);
      throw;
    }
    libusb_free_device_list(list, 1);  // each kept device holds its own reference
    return devices;
  }

 private:
  libusb_context* context_ = nullptr;
};

}  // namespace

// Constructing the bus throws UsbError when libusb_init fails.
std::unique_ptr<UsbBus> open_libusb_bus() { return std::make_unique<LibusbBus>(); }

}  // namespace sensor::core::ble_backend
