// The way from a Python object to the C++ wire builder inside it. The module
// that defines the Builder type registers it when it loads, so the modules that
// write into a builder need nothing of that module: before it is loaded no
// object can be one of its builders.
#pragma once

#include <Python.h>

#include "pyglue/api.hpp"

namespace sensor::core::records {
class WireBuilder;
}

namespace sensor::glue {

// The C++ builder of `object`, or null when it is not a builder of the registering module.
using WireBuilderOf = core::records::WireBuilder* (*)(PyObject* object);

// The GIL is held.
SENSOR_GLUE_API void register_wire_builders(WireBuilderOf builder_of);

// The C++ builder of `object`, or null when it is none or no module registered. The GIL is held.
SENSOR_GLUE_API core::records::WireBuilder* wire_builder_of(PyObject* object);

}  // namespace sensor::glue
