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

// Serves `context` (nothing when it is None) until its intake ends, the worker exits, or `still_serving`
// says no before a restart; `tally` counts the records sent, for the answer that ends their stream, and
// names the stream they are tagged with (a live stream's, or a replay's). The GIL is held when it is called
// and resumed.
glue::Coro serve_context(std::shared_ptr<Outbound> outbound, py::str mac, py::object context,
                         std::function<bool()> still_serving, std::shared_ptr<core::worker::StreamTally> tally);

}  // namespace sensor::tarnik
