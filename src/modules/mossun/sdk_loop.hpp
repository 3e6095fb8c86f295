// The SDK event loop: adopted from the first caller that runs one, or made
// privately on the daemon thread "Pravenor event"; ended by Terminate.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::mossun {

namespace py = pybind11;

// Makes sure that _runloop holds a running loop. The GIL is held.
void check_run_loop();
// The loop a call goes to: `runloop` when given, else the SDK loop.
py::object target_loop(py::handle runloop);

void add_sdk_loop(py::module_& module);

}  // namespace sensor::mossun
