// The worker's sensors: connect and link loss, the automatic reconnect, the
// cleanup and disconnect of a sensor, and its data loop.
//
// A sensor is connected exactly while it is in `_zentors`. Its connect runs on
// the shared loop under the connect limit and one at a time per MAC; a connect
// that fails once its device object exists is undone in order, gives its
// dongle back and reports "Disconnected" before its answer. Every link-loss
// callback is bound to its own device object, so a late one never touches a
// newer connection. A link that stays down after a failed command asks for a
// reconnect, which waits out the sensor's backoff.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "methods.hpp"

namespace sensor::tarnik {

namespace py = pybind11;

// The handlers of "connect" and "disconnect". The GIL is held.
extern const CommandHandler connect_handler;
extern const CommandHandler disconnect_handler;
// worker._cleanup_device(mac, False), as the shutdown runs it for each connected sensor. The GIL is held.
py::object shutdown_cleanup(py::handle worker, py::handle mac);

void add_sensor_methods(std::vector<std::pair<const char*, py::object>>& methods, py::module_& module);

}  // namespace sensor::tarnik
