// The asyncio functions the context calls, looked up once.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::velmora {

namespace py = pybind11;

// asyncio.sleep: the pauses of the intake and of stream control.
py::handle asyncio_sleep();
// asyncio.wait: stream control's bounded wait for its hold.
py::handle asyncio_wait();
// asyncio.run_coroutine_threadsafe: the watchdog's submission of a restart.
py::handle run_coroutine_threadsafe();
// asyncio.get_running_loop(): the loop an intake runs on.
py::object running_loop();
// asyncio._get_running_loop(): the loop running on this thread, or None.
py::object running_loop_or_none();

}  // namespace sensor::velmora
