// Checksums of the sensor's notification frames.
//
// crc8: CRC-8/SMBUS (poly 0x07, init 0, no reflection, no final XOR), the
// trailer of a concatenated data frame.
// crc16_swapped: CRC-16/MODBUS computed with the two-register table routine of
// the Modbus serial line; the result has the standard value's bytes swapped,
// which is how universal-stream frames carry it (read little-endian).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace sensor::core::decoding {

namespace detail {

constexpr std::array<std::uint8_t, 256> make_crc8_table() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80) ? ((crc << 1) ^ 0x07) : (crc << 1);
    table[i] = static_cast<std::uint8_t>(crc & 0xFF);
  }
  return table;
}

constexpr std::uint16_t reflected_crc16_entry(unsigned i) {
  unsigned crc = i;
  for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? ((crc >> 1) ^ 0xA001) : (crc >> 1);
  return static_cast<std::uint16_t>(crc);
}

constexpr std::array<std::uint8_t, 256> make_crc16_hi_table() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) table[i] = reflected_crc16_entry(i) & 0xFF;
  return table;
}

constexpr std::array<std::uint8_t, 256> make_crc16_lo_table() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) table[i] = reflected_crc16_entry(i) >> 8;
  return table;
}

}  // namespace detail

inline constexpr std::array<std::uint8_t, 256> crc8_table = detail::make_crc8_table();
// The Modbus routine's names: "Hi" holds the byte that goes on the wire first.
inline constexpr std::array<std::uint8_t, 256> crc16_hi_table = detail::make_crc16_hi_table();
inline constexpr std::array<std::uint8_t, 256> crc16_lo_table = detail::make_crc16_lo_table();

static_assert(crc8_table[1] == 0x07 && crc8_table[2] == 0x0E && crc8_table[3] == 0x09 && crc8_table[255] == 0xF3);
static_assert(crc16_hi_table[1] == 0xC1 && crc16_hi_table[2] == 0x81 && crc16_hi_table[3] == 0x40 &&
              crc16_hi_table[255] == 0x40);
static_assert(crc16_lo_table[1] == 0xC0 && crc16_lo_table[2] == 0xC1 && crc16_lo_table[3] == 0x01 &&
              crc16_lo_table[255] == 0x40);

// One step of each routine, for callers that feed bytes from a source other than a span.
struct Crc8 {
  std::uint8_t value = 0;
  constexpr void update(std::uint8_t byte) { value = crc8_table[value ^ byte]; }
};

struct Crc16Swapped {
  std::uint8_t hi = 0xFF;
  std::uint8_t lo = 0xFF;
  constexpr void update(std::uint8_t byte) {
    const std::uint8_t index = hi ^ byte;
    hi = lo ^ crc16_hi_table[index];
    lo = crc16_lo_table[index];
  }
  constexpr std::uint16_t value() const { return static_cast<std::uint16_t>((hi << 8) | lo); }
};

std::uint8_t crc8(std::span<const std::uint8_t> data);
std::uint16_t crc16_swapped(std::span<const std::uint8_t> data);

}  // namespace sensor::core::decoding
