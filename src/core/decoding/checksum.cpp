/*
 * Runs the header's byte-step routines over a whole span; an empty span gives 0 for crc8 and
 * 0xFFFF for crc16_swapped.
 */
#include "core/decoding/checksum.hpp"

namespace sensor::core::decoding {

std::uint8_t crc8(std::span<const std::uint8_t> data) {
  Crc8 crc;
  for (std::uint8_t byte : data) crc.update(byte);
  return crc.value;
}

std::uint16_t crc16_swapped(std::span<const std::uint8_t> data) {
  Crc16Swapped crc;
  for (std::uint8_t byte : data) crc.update(byte);
  return crc.value();
}

}  // namespace sensor::core::decoding
