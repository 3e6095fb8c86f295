// connect and disconnect: the link's lifecycle on the shared loop.
#pragma once

#include <pybind11/pybind11.h>

#include "zentor_state.hpp"

namespace sensor::zentor {

// Awaitables for the calling loop.
py::object connect_link(const StatePtr& state, py::object on_disconnect, py::object raw_queue);
py::object disconnect_link(const StatePtr& state);

// Makes `raw_queue` (None: no queue) the target of data notifications.
void set_raw_target(ZentorState& state, const py::object& raw_queue);

}  // namespace sensor::zentor
