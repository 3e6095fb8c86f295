// A data context's intake as a loop: its records out as the MAC's "drovik", its
// errors as "error"; an intake that fails is restarted after a pause.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "outbound.hpp"
#include "pyglue/coroutine.hpp"

namespace sensor::tarnik {

namespace py = pybind11;

// Serves `context` (nothing when it is None) until its intake ends, the worker exits, or `still_serving`
// says no before a restart; `published`, when given, counts the records sent, which are a replay's and
// carry "replay": True, so that the application can tell them from a stopped stream's last records. The
// GIL is held when it is called and resumed.
glue::Coro serve_context(std::shared_ptr<Outbound> outbound, py::str mac, py::object context,
                         std::function<bool()> still_serving,
                         std::shared_ptr<std::atomic<std::uint64_t>> published = nullptr);

}  // namespace sensor::tarnik
