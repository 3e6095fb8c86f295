/*
 * Gives the wall-clock time as seconds since the system clock's epoch, in a double that keeps the
 * fraction.
 */
#include "core/decoding/decode_diagnostics.hpp"

#include <chrono>

namespace sensor::core::decoding {

double SystemWallClock::now() const {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since_epoch).count();
}

}  // namespace sensor::core::decoding
