// The replacement of the WinRT client's connect: it awaits the connect it wraps
// and then asks for the high-throughput connection parameters.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::fennal {

namespace py = pybind11;

// A new replacement for `orig_connect`, carrying its name, documentation and
// attributes (functools.wraps) and marked as a coroutine function.
py::object make_connect_wrapper(py::object orig_connect);

}  // namespace sensor::fennal
