// A connected sensor's device commands: init (with the battery poller it may
// start), the battery read, the start and stop of its stream, its mode and
// app control, and its parameters. Each runs on the sensor's command loop and
// answers once; a sensor has at most one battery poller, polling no faster
// than the shortest interval.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "methods.hpp"

namespace sensor::tarnik {

namespace py = pybind11;

// The handlers of the device commands. The GIL is held.
extern const CommandHandler init_handler;
extern const CommandHandler battery_handler;
extern const CommandHandler start_notification_handler;
extern const CommandHandler stop_notification_handler;
extern const CommandHandler app_control_handler;
extern const CommandHandler mode_handler;
extern const CommandHandler get_param_handler;
extern const CommandHandler set_param_handler;

void add_device_commands(std::vector<std::pair<const char*, py::object>>& methods, py::module_& module);
void add_parameter_commands(std::vector<std::pair<const char*, py::object>>& methods, py::module_& module);

}  // namespace sensor::tarnik
