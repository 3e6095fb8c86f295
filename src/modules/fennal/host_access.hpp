// What the patch reads from the host at each call: the operating system, the
// module's own logger and settings, optional attributes of outside objects.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::fennal {

namespace py = pybind11;

inline constexpr const char* kModuleName = "sensor.fennal";

// platform.system() == "Windows", asked anew on every call.
bool running_on_windows();

// An attribute of this module as it is now (tests and applications may replace it).
py::object module_attribute(const char* name);

// logger.debug(message) / logger.debug(message, argument): the logging facility formats.
void log_debug(const char* message);
void log_debug(const char* message, py::handle argument);

}  // namespace sensor::fennal
