// The Zentor type: construction, attributes, the method table.
#pragma once

#include <pybind11/pybind11.h>

#include "zentor_state.hpp"

namespace sensor::zentor {

StatePtr state_of(PyObject* self);

// Method tables of the command and link operations (commands.cpp).
extern PyMethodDef kCommandMethods[];

void add_zentor_type(py::module_& module);

}  // namespace sensor::zentor
