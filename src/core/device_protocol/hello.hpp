// The hello block a sensor answers to a read of its command characteristic:
// magic 5A 50, version 1, flags (bit 0: universal stream), the MAC in display
// order. Anything else refuses the connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace sensor::core::device_protocol {

inline constexpr std::size_t kHelloSize = 10;
inline constexpr std::uint8_t kHelloVersion = 1;

struct Hello {
  bool universal_stream = false;
  std::array<std::uint8_t, 6> mac{};
  std::string mac_text() const;  // "0A:1B:2C:3D:4E:5F"
};

// Throws ProtocolError for a wrong length, magic, version or reserved flag.
Hello parse_hello(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, kHelloSize> encode_hello(const Hello& hello);

}  // namespace sensor::core::device_protocol
