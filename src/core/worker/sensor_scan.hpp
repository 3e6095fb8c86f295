// What the worker reads of a scanned advertisement and of a connect command's
// service data: whether an advertiser is one of our sensors, its MAC (the
// sensor's identity everywhere in the SDK), the hexadecimal text of service
// data, and the chip a connect drives. All of it comes from outside, over the
// air: any length is taken, nothing is trusted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sensor::core::worker {

inline constexpr std::string_view kServiceGuid = "0000ffd0-0000-1000-8000-00805f9b34fb";
inline constexpr std::string_view kRfstarServiceGuid = "00001812-0000-1000-8000-00805f9b34fb";

using Bytes = std::span<const std::uint8_t>;

// An advertiser is a sensor when it has a name (an empty one counts) and lists
// our service; the other service alone does not make one.
bool is_sensor(bool has_name, bool lists_service);

// The MAC: our service's data in its order when present (empty data counts),
// else the other service's data reversed; each byte as two upper-case digits,
// joined by ":". None without either. No length is checked: an empty payload
// gives the empty text, which names no sensor.
std::optional<std::string> sensor_mac(const std::optional<Bytes>& service_data,
                                      const std::optional<Bytes>& rfstar_data);

// Lower-case hexadecimal, two digits a byte, no separators.
std::string lower_hex(Bytes bytes);

enum class Chip { Tav = 0, Rfstar = 1 };

struct ChipProfile {
  Chip chip;
  std::string_view cmd_uuid;
  std::string_view data_uuid;
  bool rfstar;
};

// The chip a connect drives, from which service has an entry (present and not
// None) in the command's service data: ours first. None for neither.
std::optional<ChipProfile> chip_profile(bool service_entry, bool rfstar_entry);

}  // namespace sensor::core::worker
