// Work done at the end of the current turn of the event loop that runs on this
// thread: one loop callback per turn runs everything registered in it, in order,
// and what that work registers meanwhile too. The first registration of a turn
// schedules it, so work that follows other work of the same turn costs no loop
// iteration of its own. Work of a turn that never ended (its loop stopped) is
// done by the next registration made on another loop.
#pragma once

#include "pyglue/api.hpp"

#include <functional>

namespace sensor::glue {

// Registers `work` for the end of this thread's running loop's turn, unless
// work of the same `key` waits for it already; false, with nothing registered,
// when no loop runs on this thread. Raises what the loop's call_soon raises.
// The GIL is held.
SENSOR_GLUE_API bool at_turn_end(const void* key, std::function<void()> work);

}  // namespace sensor::glue
