// The wall clock of a data context, which tests may pin to a fixed time so
// that the watchdog's limits are reached without waiting for them.
#pragma once

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>

#include "core/decoding/decode_diagnostics.hpp"
#include "core/wall_clock.hpp"

namespace sensor::core::stream_watchdog {

class SettableClock final : public decoding::WallClock {
 public:
  double now() const override {
    const double fixed = fixed_.load(std::memory_order_relaxed);
    return std::isnan(fixed) ? wall_clock_seconds() : fixed;
  }
  // A fixed time, or the wall clock again for none.
  void pin(std::optional<double> time) {
    fixed_.store(time ? *time : std::numeric_limits<double>::quiet_NaN(), std::memory_order_relaxed);
  }
  std::optional<double> pinned() const {
    const double fixed = fixed_.load(std::memory_order_relaxed);
    if (std::isnan(fixed)) return std::nullopt;
    return fixed;
  }

 private:
  std::atomic<double> fixed_{std::numeric_limits<double>::quiet_NaN()};
};

}  // namespace sensor::core::stream_watchdog
