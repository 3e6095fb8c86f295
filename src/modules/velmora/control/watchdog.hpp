// The stream watchdog of a data context: its thread "DataWatchdog-" + MAC,
// one tick a second, and the stop of that thread.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "pyglue/owned_thread.hpp"

namespace sensor::velmora {

namespace py = pybind11;

struct ContextState;

// The watchdog's body for the context whose state this is.
glue::OwnedThread::Target watchdog_target(const std::shared_ptr<ContextState>& state);

// _stop_watchdog_thread: blocks at most 1 s; from the watchdog itself it only asks the thread to end.
void stop_watchdog_thread(PyObject* self);

// OmbrelDataCtx's methods of the watchdog, added to its method table.
void add_watchdog_methods(std::vector<PyMethodDef>& table);

}  // namespace sensor::velmora
