// The callbacks bleak calls: data notifications, command-characteristic
// notifications and the link end. Each holds the state weakly, never raises
// into bleak (errors are logged, at most one line per interval) and may run on
// the shared loop or on a platform stack's own thread.
#pragma once

#include <pybind11/pybind11.h>

#include "zentor_state.hpp"

namespace sensor::zentor {

py::object make_data_callback(const StatePtr& state);
py::object make_command_callback(const StatePtr& state);
py::object make_disconnected_callback(const StatePtr& state);

// The link is down: the outstanding command fails with `reason`, the
// recording closes, and on an unsolicited end of an established link
// on_disconnect(client) runs, once.
void end_link(ZentorState& state, const py::object& client, const char* reason);

}  // namespace sensor::zentor
