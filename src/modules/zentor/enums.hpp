/*
 * Declares add_enums, which registers the module's Python enum types.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::zentor {

void add_enums(pybind11::module_& module);

}  // namespace sensor::zentor
