// Wakes given at the end of the waker's loop turn. A thread that runs an event
// loop (the host stack's, which takes the notifications) wakes an intake once
// its loop's current turn is over, not at once: every notification of the turn
// is then queued before the intake runs, one wake serves them all, and the
// write that wakes the intake's loop, which gives up the GIL, hands the GIL to
// the intake only after the turn rather than in its middle. A thread without a
// running loop wakes at once. A wake whose turn never ends (its loop stopped)
// is given by the next wake that the thread defers, and the intake's idle bound
// covers it until then. At the turn's end a waiter's stand-in may do its work
// on this thread instead of a wake (an idle intake's decoding, see intake.cpp).
#pragma once

#include <memory>

#include "core/one_shot_wake.hpp"

namespace sensor::velmora {

// With the GIL.
void wake_at_turn_end(const std::shared_ptr<core::OneShotWake>& wake);

}  // namespace sensor::velmora
