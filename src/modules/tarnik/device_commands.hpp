// A connected sensor's device commands: init (with the battery poller it may
// start), the battery read, the start and stop of its stream, its mode and
// app control, and its parameters. Each runs on the sensor's command loop and
// answers once; a sensor has at most one battery poller, polling no faster
// than the shortest interval. The table of every device command's handler,
// through which the dispatcher reaches them, is here too.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "core/worker/protocol.hpp"
#include "methods.hpp"

namespace sensor::tarnik {

namespace py = pybind11;

// The handler of a device command (core::worker::is_device_command). The GIL is held.
CommandHandler device_handler(core::worker::CommandKind kind);

// The handlers of "get_param" and "set_param" (parameters.cpp). The GIL is held.
extern const CommandHandler get_param_handler;
extern const CommandHandler set_param_handler;

void add_device_commands(std::vector<std::pair<const char*, py::object>>& methods, py::module_& module);
void add_parameter_commands(std::vector<std::pair<const char*, py::object>>& methods, py::module_& module);

}  // namespace sensor::tarnik
