// The module's shared values are plain attributes of sensor.mossun, so that
// any module (Python or C++) reads and assigns them by name and every reader
// sees the latest value. This gives C++ typed access to them.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::mossun {

namespace py = pybind11;

// Set once at module load; the module object lives for the whole process.
void bind_module(py::module_ module);
py::module_ module();

inline py::object attribute(const char* name) { return module().attr(name); }
inline void set_attribute(const char* name, py::handle value) { module().attr(name) = value; }
inline bool terminated() { return attribute("_terminated").cast<py::bool_>(); }

}  // namespace sensor::mossun
