/*
 * Turns what an advertisement or a connect command carries into the worker's decisions and texts:
 * whether it is a sensor, its MAC, service data as hex, and which chip profile to drive. Both hex
 * forms look up each byte's high and low four bits in a sixteen-digit table, and the MAC path
 * reverses the other service's bytes before formatting.
 */
#include "sensor_scan.hpp"

#include <vector>

namespace sensor::core::worker {

namespace {

constexpr char kUpper[] = "0123456789ABCDEF";
constexpr char kLower[] = "0123456789abcdef";

template <typename Bytes>
std::string mac_text(const Bytes& bytes) {
  std::string text;
  if (bytes.empty()) return text;
  // Two digits a byte and one colon between bytes, so six bytes reserve 17 characters. The empty
  // return above keeps a size of 0 from wrapping the unsigned 0*3-1.
  text.reserve(bytes.size() * 3 - 1);
  for (const std::uint8_t byte : bytes) {
    if (!text.empty()) text.push_back(':');
    text.push_back(kUpper[byte >> 4]);
    text.push_back(kUpper[byte & 0x0F]);
  }
  return text;
}

}  // namespace

bool is_sensor(bool has_name, bool lists_service) { return has_name && lists_service; }

std::optional<std::string> sensor_mac(const std::optional<Bytes>& service_data,
                                      const std::optional<Bytes>& rfstar_data) {
  if (service_data) return mac_text(*service_data);
  if (rfstar_data) {
    const std::vector<std::uint8_t> reversed(rfstar_data->rbegin(), rfstar_data->rend());
    return mac_text(reversed);
  }
  return std::nullopt;
}

std::string lower_hex(Bytes bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text.push_back(kLower[byte >> 4]);
    text.push_back(kLower[byte & 0x0F]);
  }
  return text;
}

std::optional<ChipProfile> chip_profile(bool service_entry, bool rfstar_entry) {
  if (service_entry) {
    return ChipProfile{Chip::Tav, "f000ffe1-0451-4000-b000-000000000000", "f000ffe2-0451-4000-b000-000000000000",
                       false};
  }
  if (rfstar_entry) {
    return ChipProfile{Chip::Rfstar, "00000002-0000-1000-8000-00805f9b34fb", "00000003-0000-1000-8000-00805f9b34fb",
                       true};
  }
  return std::nullopt;
}

}  // namespace sensor::core::worker
