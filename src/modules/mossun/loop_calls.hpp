// sync_call, async_call and async_exec: work handed to an event loop (the SDK
// loop by default) from blocking, awaiting or fire-and-forget callers. A
// failure of the work never raises: it becomes None with one error record.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::mossun {

void add_loop_calls(pybind11::module_& module);

}  // namespace sensor::mossun
