// Replay of a recording: its DATA payloads fed to a data context as if a
// sensor streamed them, its CONFIG records applied as the reading reaches
// them, the decoded records out as the MAC's "drovik".
//
// A replay always builds a context of its own, kept out of `_data_ctxs`, so a
// live sensor's configuration is never touched; one replay per MAC at a time.
// Only a regular file is read: anything else is refused before it is opened.
// The reading runs in the command's task on the main loop, reads with the GIL
// released and yields every few records; the context's data loop runs on a
// loop thread of the replay's own (MAC + "_replay_data"), so that waiting for
// room in the record lane never holds up the main loop. "pause_replay_bin" and
// "stop_replay_bin" act on the control map in `_replay_controls`.
#pragma once

#include "methods.hpp"

namespace sensor::tarnik {

// The handler of "replay_bin". The GIL is held.
extern const CommandHandler replay_handler;

void add_replay_methods(Methods& methods, py::module_& module);

}  // namespace sensor::tarnik
