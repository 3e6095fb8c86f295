// Texts between Python and the core. Environment texts hold the bytes that are not
// UTF-8 as surrogate escapes; they pass through the core as those bytes and come back
// as the same text.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace sensor::gavrin {

namespace py = pybind11;

std::string bytes_of(py::handle text);
py::str text_from_bytes(const std::string& bytes);

// The text of a caught error, for a log line.
std::string error_text(const py::error_already_set& error);

}  // namespace sensor::gavrin
