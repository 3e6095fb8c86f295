// The intake coroutines: raw notifications from the raw queue, decoded by the
// core without the GIL, records handed on in order, command responses of a
// universal stream handed to the device object once each, in stream order.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::velmora {

namespace py = pybind11;

// _INTAKE_IDLE_BOUND: the longest an idle intake on a BytesQueue waits between looks.
void add_intake_constants(py::module_& module);

py::object method_process_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
py::object method_process_universal_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace sensor::velmora
