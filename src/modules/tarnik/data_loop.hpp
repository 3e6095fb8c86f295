// A data context's intake as a loop: its records out as the MAC's "drovik", its
// errors as "error"; an intake that fails is restarted after a pause.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>

#include "core/worker/stream_tally.hpp"
#include "outbound.hpp"
#include "pyglue/coroutine.hpp"

namespace sensor::tarnik {

namespace py = pybind11;

// How the records of a data loop are marked: a sensor's live stream carries
// "stream" (the tag its start was given, when it was given one); a replay's
// carries "replay": the id its command was given (the tally's tag), or True
// without one, so that the application can tell them from a stopped stream's
// last records and from an earlier replay's.
enum class RecordMark { Stream, Replay };

// Serves `context` (nothing when it is None) until its intake ends, the worker exits, or `still_serving`
// says no before a restart; `tally` counts the records sent, for the answer that ends their stream. The
// GIL is held when it is called and resumed.
glue::Coro serve_context(std::shared_ptr<Outbound> outbound, py::str mac, py::object context,
                         std::function<bool()> still_serving, std::shared_ptr<core::worker::StreamTally> tally,
                         RecordMark mark);

}  // namespace sensor::tarnik
