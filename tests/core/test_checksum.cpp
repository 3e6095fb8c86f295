/*
 * Tests the two checksum routines three ways: against fixed check values for known strings,
 * against bit-at-a-time reference versions on random data, and by feeding the streaming Crc8 and
 * Crc16Swapped one byte at a time to see that they end at the whole-buffer result. crc16_swapped
 * is expected to equal the reference 16-bit value with its two bytes exchanged.
 */
#include "core/decoding/checksum.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

namespace {

using sensor::core::decoding::crc16_swapped;
using sensor::core::decoding::crc8;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Bit-at-a-time references written from the catalogue parameters.
std::uint8_t reference_crc8_smbus(std::span<const std::uint8_t> data) {
  // Starts at 0 and shifts left; whenever the top bit falls out, the polynomial 0x07 is xored in.
  std::uint8_t crc = 0;
  for (std::uint8_t byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x80) ? static_cast<std::uint8_t>((crc << 1) ^ 0x07) : static_cast<std::uint8_t>(crc << 1);
  }
  return crc;
}

std::uint16_t reference_crc16_modbus(std::span<const std::uint8_t> data) {
  // The reflected form: starts at 0xFFFF, shifts right and xors in 0xA001 whenever the low bit
  // falls out.
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
  }
  return crc;
}

TEST(Checksum, CatalogueCheckValues) {
  EXPECT_EQ(crc8(bytes_of("123456789")), 0xF4);
  EXPECT_EQ(crc16_swapped(bytes_of("123456789")), 0x374B);
  EXPECT_EQ(crc16_swapped(bytes_of("1234")), 0xBA30);
}

TEST(Checksum, EmptyInputGivesInitialRegisters) {
  EXPECT_EQ(crc8({}), 0x00);
  // With no bytes the registers stay at their start values; 0xFFFF reads the same with its bytes
  // exchanged.
  EXPECT_EQ(crc16_swapped({}), 0xFFFF);
}

TEST(Checksum, RandomDataMatchesBitwiseReference) {
  // A fixed seed keeps failures repeatable; lengths from 0 to 300 include the empty buffer.
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 300);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::uint8_t> data(length(rng));
    for (auto& b : data) b = static_cast<std::uint8_t>(byte(rng));
    ASSERT_EQ(crc8(data), reference_crc8_smbus(data));
    const std::uint16_t standard = reference_crc16_modbus(data);
    // For example, a reference value of 0x4B37 must come back from crc16_swapped as 0x374B.
    ASSERT_EQ(crc16_swapped(data), static_cast<std::uint16_t>((standard >> 8) | (standard << 8)));
  }
}

TEST(Checksum, StreamingStepsMatchWholeBuffer) {
  const auto data = bytes_of("streamed one byte at a time");
  sensor::core::decoding::Crc8 c8;
  sensor::core::decoding::Crc16Swapped c16;
  for (std::uint8_t b : data) {
    c8.update(b);
    c16.update(b);
  }
  EXPECT_EQ(c8.value, crc8(data));
  EXPECT_EQ(c16.value(), crc16_swapped(data));
}

}  // namespace
