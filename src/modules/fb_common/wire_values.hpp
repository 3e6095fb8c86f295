// Python values as the wire table's scalar types, for the builders of both
// wire-table modules.
#pragma once

#include <Python.h>

#include <cstdint>

namespace sensor::fb {

// Any number as the host's int() takes it, then checked against T's range
// (OverflowError, never wrapped).
template <typename T>
T wire_integer(PyObject* value, const char* name);

// Any real; OverflowError when it does not fit a float32.
float wire_float32(PyObject* value, const char* name);
double wire_float64(PyObject* value, const char* name);
bool wire_bool(PyObject* value);

}  // namespace sensor::fb
