// Configuring a context for its sensor: the initialisation sequence, the
// per-type template configuration and the replay configuration. The method
// bodies live in init_sequence.cpp, data_config.cpp and replay_config.cpp;
// the type's method table takes them through the adders below.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include "pyglue/declaration.hpp"

#include <vector>

namespace sensor::velmora {

namespace py = pybind11;

// OmbrelDataCtx's methods of configuration, added to its method table: the
// initialisation sequence, each configuration step alone, and the replay configuration.
void add_init_sequence_methods(std::vector<PyMethodDef>& table);
void add_configuration_step_methods(std::vector<PyMethodDef>& table);
void add_replay_config_methods(std::vector<PyMethodDef>& table);

// The replay configuration of the context as it is now (init hands it to the device).
py::dict dump_replay_config(PyObject* self);

// The bodies of a replay's load_replay_config(config), _replay_config_fault(config) and _unfit_layout().
py::object method_load_replay_config(PyObject* self, glue::Arguments<1> arguments);
py::object method_replay_config_fault(PyObject* self, glue::Arguments<1> arguments);
py::object method_unfit_layout(PyObject* self, glue::Arguments<0>);

}  // namespace sensor::velmora
