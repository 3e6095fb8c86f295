// The stream watchdog of a data context: its thread "DataWatchdog-" + MAC,
// one tick a second, and the stop of that thread.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <memory>

#include "pyglue/fastcall.hpp"
#include "pyglue/owned_thread.hpp"

namespace sensor::velmora {

namespace py = pybind11;

struct ContextState;

// The watchdog's body for the context whose state this is.
glue::OwnedThread::Target watchdog_target(const std::shared_ptr<ContextState>& state);

// _stop_watchdog_thread: blocks at most 1 s; from the watchdog itself it only asks the thread to end.
void stop_watchdog_thread(PyObject* self);

py::object method_stop_watchdog_thread(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Test-only hook: its first call puts this context's watchdog in stepped mode for good.
py::object method_watchdog_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace sensor::velmora

#define SENSOR_WATCHDOG_METHODS                                                                     \
  ::sensor::glue::method<&::sensor::velmora::method_stop_watchdog_thread>(                          \
      "_stop_watchdog_thread",                                                                      \
      "_stop_watchdog_thread($self)\n--\n\nEnds the watchdog thread, waiting at most "              \
      "1 s for it."),                                                                               \
      ::sensor::glue::method<&::sensor::velmora::method_watchdog_step>(                             \
          "_watchdog_step",                                                                         \
          "_watchdog_step($self, timeout=5.0)\n--\n\nTest-only hook. The first call switches this " \
          "context's watchdog to stepped mode for good: from then on it ticks only when asked, "    \
          "never on its own interval. Runs one tick on the watchdog's thread and waits up to "      \
          "timeout seconds for it; False when it did not end.")
