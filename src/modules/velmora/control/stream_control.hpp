// Switching a sensor's stream: start_streaming, stop_streaming and setFilter,
// and the restart that the watchdog schedules after a lasting index jump.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include "pyglue/declaration.hpp"

#include <vector>

namespace sensor::velmora {

namespace py = pybind11;

// _STREAM_HOLD_BOUND: the longest one wait for the stream-control hold lasts.
void add_stream_control_constants(py::module_& module);

// OmbrelDataCtx's methods that switch the stream, added to its method table.
void add_stream_control_methods(std::vector<PyMethodDef>& table);

// The bodies of start_streaming() and stop_streaming() (coroutines), and of a replay's
// _begin_replayed_stream(budget, switches) and _end_replayed_stream().
py::object method_start_streaming(PyObject* self, glue::Arguments<0>);
py::object method_stop_streaming(PyObject* self, glue::Arguments<0>);
// The body of _switch_for_user(start): the worker's start or stop for the user (a coroutine).
py::object method_switch_for_user(PyObject* self, glue::Arguments<1> arguments);
// The body of _restart_with_switches(resubscribe): set_param's restart of a running stream (a coroutine).
py::object method_restart_with_switches(PyObject* self, glue::Arguments<1> arguments);
py::object method_begin_replayed_stream(PyObject* self, glue::Arguments<2> arguments);
py::object method_end_replayed_stream(PyObject* self, glue::Arguments<0>);

}  // namespace sensor::velmora
