/*
 * Turns 16 random bytes into the 36-character text of a version 4 UUID. CorrelationIds draws those
 * bytes from one 64-bit Mersenne Twister, seeded once from std::random_device, while holding its
 * mutex, and formats them after releasing it.
 */
#include "core/proxy/correlation_id.hpp"

#include <cstddef>

namespace sensor::core::proxy {

std::string uuid4_text(std::array<std::uint8_t, 16> random) {
  random[6] = static_cast<std::uint8_t>((random[6] & 0x0F) | 0x40);  // version 4
  random[8] = static_cast<std::uint8_t>((random[8] & 0x3F) | 0x80);  // RFC 4122 variant
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < random.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 hex digits: 32
    // digits and 4 dashes fill the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[random[i] >> 4]);
    text.push_back(kDigits[random[i] & 0x0F]);
  }
  return text;
}

CorrelationIds::CorrelationIds() {
  std::random_device entropy;
  std::seed_seq seed{entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy()};
  engine_.seed(seed);
}

std::string CorrelationIds::next() {
  std::array<std::uint8_t, 16> random;
  {
    std::lock_guard lock(mutex_);
    // Each 64-bit draw fills eight bytes, lowest byte first, so two draws fill all 16.
    for (std::size_t i = 0; i < random.size(); i += 8) {
      std::uint64_t bits = engine_();
      for (std::size_t j = 0; j < 8; ++j, bits >>= 8) random[i + j] = static_cast<std::uint8_t>(bits);
    }
  }
  return uuid4_text(random);
}

}  // namespace sensor::core::proxy
