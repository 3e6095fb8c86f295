/*
 * Reads host state anew on each call: platform.system(), and attributes of sensor.fennal fetched
 * through a fresh import. A replaced logger therefore takes effect at once, and the message and
 * argument reach logger.debug unformatted.
 */
#include "host_access.hpp"

#include "pyglue/exit_safe.hpp"

namespace sensor::fennal {

bool running_on_windows() {
  const py::object system = glue::call(glue::import_module("platform").attr("system"));
  // A non-str result from platform.system() counts as not Windows, rather than being compared.
  return PyUnicode_Check(system.ptr()) && system.equal(py::str("Windows"));
}

py::object module_attribute(const char* name) { return glue::import_module(kModuleName).attr(name); }

void log_debug(const char* message) { glue::call_method(module_attribute("logger"), "debug", py::str(message)); }

void log_debug(const char* message, py::handle argument) {
  glue::call_method(module_attribute("logger"), "debug", py::str(message), argument);
}

}  // namespace sensor::fennal
