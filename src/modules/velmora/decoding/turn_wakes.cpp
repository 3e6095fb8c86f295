#include "modules/velmora/decoding/turn_wakes.hpp"

#include "modules/velmora/asyncio_handles.hpp"
#include "pyglue/turn_end.hpp"

namespace sensor::velmora {

namespace {

// At the turn's end a waiter's stand-in may do its work here, with no other thread woken.
void stand_in_or_fire(core::OneShotWake& wake) { wake.stand_in_or_fire(); }

void fire(core::OneShotWake& wake) { wake.fire(); }

using TurnWakes = glue::TurnEnd<core::OneShotWake, &stand_in_or_fire, &fire>;

}  // namespace

void wake_at_turn_end(const std::shared_ptr<core::OneShotWake>& wake) {
  if (!TurnWakes::defer(wake, running_loop_or_none())) wake->fire();
}

}  // namespace sensor::velmora
