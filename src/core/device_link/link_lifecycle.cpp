/*
 * Each transition reads the word, builds a new word with only the phase replaced and the
 * user-ending mark kept, and retries compare-and-swap until it lands or the phase no longer allows
 * it.
 */
#include "core/device_link/link_lifecycle.hpp"

namespace sensor::core::device_link {

bool LinkLifecycle::advance(LinkPhase from, LinkPhase to) {
  std::uint8_t seen = word_.load();
  while (phase_of(seen) == from) {
    const std::uint8_t next = static_cast<std::uint8_t>((seen & ~kPhaseMask) | static_cast<std::uint8_t>(to));
    // A failed compare-exchange reloads `seen`, so a mark or end that landed meanwhile is checked
    // again. The weak form may also fail spuriously, hence the loop.
    if (word_.compare_exchange_weak(seen, next)) return true;
  }
  return false;
}

bool LinkLifecycle::come_up() { return advance(LinkPhase::Idle, LinkPhase::Up); }

bool LinkLifecycle::establish() { return advance(LinkPhase::Up, LinkPhase::Established); }

void LinkLifecycle::mark_user_ending() { word_.fetch_or(kUserEnding); }

LinkLifecycle::End LinkLifecycle::end() {
  std::uint8_t seen = word_.load();
  for (;;) {
    // Already ended: this caller neither handled the end nor reports it.
    if (phase_of(seen) == LinkPhase::Ended) return {false, false};
    const std::uint8_t next =
        static_cast<std::uint8_t>((seen & ~kPhaseMask) | static_cast<std::uint8_t>(LinkPhase::Ended));
    if (word_.compare_exchange_weak(seen, next)) {
      // The report is judged on the word that was replaced: Established and not marked as ending
      // by this side.
      return {true, phase_of(seen) == LinkPhase::Established && (seen & kUserEnding) == 0};
    }
  }
}

}  // namespace sensor::core::device_link
