#pragma once

#include <pybind11/pybind11.h>

namespace sensor::fb {

// The Builder type, made for the module's `flatbuffers` namespace.
pybind11::object make_builder_type(pybind11::module_& module);

}  // namespace sensor::fb
