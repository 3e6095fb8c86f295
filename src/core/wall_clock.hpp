// The wall clock as recordings use it: time since 1970-01-01 00:00 UTC.
#pragma once

#include <chrono>
#include <cstdint>

namespace sensor::core {

// Whole milliseconds, truncated toward zero.
inline std::int64_t wall_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A record's timestamp, taken now: whole milliseconds, 0 for a clock set before 1970.
inline std::uint64_t record_time_ms() {
  const std::int64_t now = wall_clock_ms();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// Seconds with their fraction.
inline double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace sensor::core
