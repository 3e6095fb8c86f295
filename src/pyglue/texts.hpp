// Python values as the texts of log lines and messages.
#pragma once

#include "pyglue/api.hpp"

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

namespace sensor::glue {

namespace py = pybind11;

// The UTF-8 text of an exact str, or none (another type, or lone surrogates); runs no Python code.
SENSOR_GLUE_API std::optional<std::string_view> exact_text(py::handle value);

// str(value) in UTF-8: an exact str's own text, any other value through the
// host's str(). A text that UTF-8 cannot hold (lone surrogates) raises.
SENSOR_GLUE_API std::string str_text(py::handle value);

// repr(value) in UTF-8, as the host's messages show a value.
SENSOR_GLUE_API std::string repr_text(py::handle value);

// str(error) of a caught error, for a log line; empty when that text cannot be had.
SENSOR_GLUE_API std::string error_text(py::error_already_set& error);

}  // namespace sensor::glue
