// BumbleBackend: the dongles of host mode, handed out one per scan or connection,
// and the keyword arguments that put bleak's scanner or client on one of them.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::gavrin {

namespace py = pybind11;

// The adapter's transport configuration for a spec: scheme before the first ":", the rest (or None) after.
py::object make_transport_cfg(py::handle spec);

void add_bumble_backend(py::module_& module);

}  // namespace sensor::gavrin
