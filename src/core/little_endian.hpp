// Little-endian fields of stored byte layouts, independent of the host's byte order.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace sensor::core {

template <std::integral T>
constexpr T load_le(const std::uint8_t* bytes) noexcept {
  using Unsigned = std::make_unsigned_t<T>;
  Unsigned value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    value |= static_cast<Unsigned>(static_cast<Unsigned>(bytes[i]) << (8 * i));
  return static_cast<T>(value);
}

template <std::integral T>
constexpr void store_le(std::uint8_t* bytes, T value) noexcept {
  using Unsigned = std::make_unsigned_t<T>;
  const auto bits = static_cast<Unsigned>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

inline double load_le_double(const std::uint8_t* bytes) noexcept {
  return std::bit_cast<double>(load_le<std::uint64_t>(bytes));
}

inline void store_le_double(std::uint8_t* bytes, double value) noexcept {
  store_le(bytes, std::bit_cast<std::uint64_t>(value));
}

}  // namespace sensor::core
