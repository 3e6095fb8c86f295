// Correlation ids of the proxy's commands: the canonical text of a random
// (version 4) UUID, 36 lower-case characters, as the worker echoes it back.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>

namespace sensor::core::proxy {

// The text of the version 4 UUID made of `random` (its version and variant bits set).
std::string uuid4_text(std::array<std::uint8_t, 16> random);

// Fresh ids from a generator seeded once from the system's entropy. Thread-safe.
class CorrelationIds {
 public:
  CorrelationIds();
  std::string next();

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_;  // guarded by mutex_
};

}  // namespace sensor::core::proxy
