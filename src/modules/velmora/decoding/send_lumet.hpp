// sendLumet called from Python: cuts the samples that a template record holds
// in its channel lists into outgoing records and hands them to the
// parsed-record queue. The intake never comes here: the decoder cuts its own
// samples in C++.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::velmora {

namespace py = pybind11;

py::object method_send_lumet(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace sensor::velmora
