/*
 * Sends error and exception records to the host's "sensor_sdk" logger, each line prefixed with
 * this module's tag in brackets; the logging module and the logger are looked up anew on every
 * call.
 */
#include "mossun_log.hpp"

#include <pybind11/pybind11.h>

#include <string>

namespace sensor::mossun {

namespace py = pybind11;

namespace {

void log_through_logger(const char* method, std::string_view text) {
  // For example, the text "link lost" is logged as "[mossun] link lost".
  std::string line = std::string("[") + kTag + "] ";
  line.append(text);
  py::module_::import("logging").attr("getLogger")("sensor_sdk").attr(method)(line);
}

}  // namespace

void log_error(std::string_view text) { log_through_logger("error", text); }

// The logging module's exception method also records the traceback of the exception being handled,
// if there is one.
void log_exception(std::string_view text) { log_through_logger("exception", text); }

}  // namespace sensor::mossun
