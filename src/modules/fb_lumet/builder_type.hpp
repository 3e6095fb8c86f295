// sensor.fb.Lumet.flatbuffers.Builder, and its registration with the runtime,
// through which the other wire-table modules drive it.
#pragma once

#include "core/records/wire_builder.hpp"

#include <Python.h>
#include <pybind11/pybind11.h>

namespace sensor::fb {

// Adds Builder to `flatbuffers` and registers the way to its C++ builder.
void add_builder_type(pybind11::module_& flatbuffers);

// The C++ builder of `object` when it is our Builder, else null.
core::records::WireBuilder* our_builder(PyObject* object);

}  // namespace sensor::fb
