// The module's error classes: ZentorError(RuntimeError) and its four kinds.
// Texts are meant to be read (callers log str(error)).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace sensor::zentor {

namespace py = pybind11;

enum class ErrorKind { Base, Timeout, Link, Status, Protocol };

void add_errors(py::module_& module);

// Sets the Python error of `kind` with `text` and throws it as error_already_set.
[[noreturn]] void raise_error(ErrorKind kind, const std::string& text);
[[noreturn]] void raise_value_error(const std::string& text);

// The error class, for tests of what a caught error is.
PyObject* error_class(ErrorKind kind);

}  // namespace sensor::zentor
