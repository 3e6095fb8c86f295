// The intake coroutines: raw notifications from the raw queue, decoded by the
// core without the GIL, records handed on in order, command responses of a
// universal stream handed to the device object once each, in stream order.
#pragma once

#include <pybind11/pybind11.h>

#include "pyglue/declaration.hpp"

#include <cstdint>
#include <vector>

namespace sensor::velmora {

namespace py = pybind11;

struct ContextState;

// Asks the intake to hand on everything queued and taken: its ticket, which
// drain_done reaches once the intake found itself idle with all of it handed on.
std::uint64_t ask_drain(ContextState& state);

// _INTAKE_IDLE_BOUND: the longest an idle intake on a BytesQueue waits between looks.
void add_intake_constants(py::module_& module);

// OmbrelDataCtx's intake methods, added to its method table.
void add_intake_methods(std::vector<PyMethodDef>& table);

// The bodies of a replay's _ask_intake_drain() (the ticket) and _intake_drained(ticket).
py::object method_ask_intake_drain(PyObject* self, glue::Arguments<0>);
py::object method_intake_drained(PyObject* self, glue::Arguments<1> arguments);

}  // namespace sensor::velmora
