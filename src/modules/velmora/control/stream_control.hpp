// Switching a sensor's stream: start_streaming, stop_streaming and setFilter,
// and the restart that the watchdog schedules after a lasting index jump.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include "pyglue/fastcall.hpp"

namespace sensor::velmora {

namespace py = pybind11;

// _STREAM_HOLD_BOUND: the longest one wait for the stream-control hold lasts.
void add_stream_control_constants(py::module_& module);

py::object method_start_streaming(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
py::object method_stop_streaming(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
py::object method_set_filter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
py::object method_restart_streaming(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace sensor::velmora

#define SENSOR_STREAM_CONTROL_METHODS                                                            \
  ::sensor::glue::method<&::sensor::velmora::method_start_streaming>(                            \
      "start_streaming",                                                                         \
      "start_streaming($self)\n--\n\nEmpties what an earlier stream left and starts the "        \
      "sensor's stream."),                                                                       \
      ::sensor::glue::method<&::sensor::velmora::method_stop_streaming>(                         \
          "stop_streaming",                                                                      \
          "stop_streaming($self)\n--\n\nStops the sensor's stream and waits, a bounded "         \
          "time, for the raw queue to be taken out."),                                           \
      ::sensor::glue::method<&::sensor::velmora::method_set_filter>(                             \
          "setFilter",                                                                           \
          "setFilter($self, filter, value)\n--\n\nStores a filter switch and sends all four to " \
          "the sensor."),                                                                        \
      ::sensor::glue::method<&::sensor::velmora::method_restart_streaming>(                      \
          "_restart_streaming",                                                                  \
          "_restart_streaming($self)\n--\n\nStops and starts the stream after a lasting "        \
          "package-index jump; a restart already running makes it end at once.")
