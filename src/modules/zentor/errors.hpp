// The module's error classes: ZentorError(RuntimeError) and its four kinds.
// Texts are meant to be read (callers log str(error)).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "pyglue/arguments.hpp"

namespace sensor::zentor {

namespace py = pybind11;

enum class ErrorKind { Base, Timeout, Link, Status, Protocol };

void add_errors(py::module_& module);

// The error class of `kind`: raised as glue::raise_error(error_class(kind), text),
// and tested for in what a caught error is.
PyObject* error_class(ErrorKind kind);

}  // namespace sensor::zentor
