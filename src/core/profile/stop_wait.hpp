// A stop's wait for the records its reply overtook to reach the data
// callback: as long as they keep reaching it (a loaded machine hands them on
// late) until none did for a quiet spell, and never past the stop's own
// command bound less a margin, so that the stop still answers within that
// bound; a callback that holds them longer loses the rest to the stop, which
// counts them as dropped and says so. The caller looks between pauses of its
// loop, so the loop runs meanwhile. A replay call waits for its records the
// same way, within its own time-out and the replay's quiet bound.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/delivery_count.hpp"
#include "core/progress_bound.hpp"

namespace sensor::core::profile {

inline constexpr double kDeliveryQuietSeconds = 3.0;
inline constexpr double kAnswerMarginSeconds = 1.0;
// How often the caller looks: a look is one lock, and the stop answers at most one look late.
inline constexpr double kDeliveryLookSeconds = 0.005;

// The latest time a stop that began at `began` waits until, given its command bound.
double stop_deadline(double began, double command_seconds);

class StopWait {
 public:
  enum class Look { Wait, Over, GaveUp };

  // Times are seconds on the caller's steady clock; `quiet`, the spell without a record that ends the wait.
  StopWait(std::shared_ptr<DeliveryCount> delivered, std::uint64_t expected, double began, double deadline,
           double quiet = kDeliveryQuietSeconds);

  // Over once `expected` records arrived or the count ended; GaveUp once the
  // bound passed first.
  Look look(double now);

 private:
  std::shared_ptr<DeliveryCount> delivered_;
  std::uint64_t expected_;
  ProgressBound bound_;
  std::uint64_t seen_;
};

// The stop's line once it closed its stream's count, when the stop itself
// dropped some of the records the stream handed on: where they all went,
// begun by the call that stopped (the stop's own, or a disconnect's while
// streaming). None when the stop dropped none.
std::optional<std::string> stop_drop_line(std::string_view operation, std::string_view mac, std::uint64_t handed_on,
                                          const DeliveryCount::Tally& tally);

}  // namespace sensor::core::profile
