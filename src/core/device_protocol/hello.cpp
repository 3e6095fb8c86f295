/*
 * Parses and builds the fixed 10-byte hello block: magic, version, flags, then six MAC bytes at
 * offsets 4 to 9. parse_hello checks length, magic, version and reserved flags in that order and
 * throws ProtocolError at the first failure; encode_hello writes the same layout back.
 */
#include "core/device_protocol/hello.hpp"

#include <cstdio>

#include "core/device_protocol/messages.hpp"

namespace sensor::core::device_protocol {

namespace {
constexpr std::uint8_t kMagic0 = 0x5A;
constexpr std::uint8_t kMagic1 = 0x50;
constexpr std::uint8_t kUniversalFlag = 0x01;
}  // namespace

std::string Hello::mac_text() const {
  char text[18];
  // Six two-digit hex bytes and five colons take 17 characters; the terminating NUL makes 18.
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

Hello parse_hello(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kHelloSize) {
    throw ProtocolError("hello block has " + std::to_string(bytes.size()) + " bytes, expected 10");
  }
  if (bytes[0] != kMagic0 || bytes[1] != kMagic1) throw ProtocolError("hello block has a wrong magic");
  if (bytes[2] != kHelloVersion) {
    throw ProtocolError("hello block has version " + std::to_string(bytes[2]) + ", expected 1");
  }
  // Any flag bit other than bit 0 rejects the block: flags 0x03 leaves 0x02 after the mask and
  // throws.
  if ((bytes[3] & ~kUniversalFlag) != 0) throw ProtocolError("hello block has unknown flags");
  Hello hello;
  hello.universal_stream = (bytes[3] & kUniversalFlag) != 0;
  for (std::size_t i = 0; i < hello.mac.size(); ++i) hello.mac[i] = bytes[4 + i];
  return hello;
}

std::array<std::uint8_t, kHelloSize> encode_hello(const Hello& hello) {
  // Only the first four bytes are listed here, so bytes 4 to 9 start at zero until the MAC loop
  // fills them.
  std::array<std::uint8_t, kHelloSize> bytes{kMagic0, kMagic1, kHelloVersion,
                                             static_cast<std::uint8_t>(hello.universal_stream ? kUniversalFlag : 0)};
  for (std::size_t i = 0; i < hello.mac.size(); ++i) bytes[4 + i] = hello.mac[i];
  return bytes;
}

}  // namespace sensor::core::device_protocol
