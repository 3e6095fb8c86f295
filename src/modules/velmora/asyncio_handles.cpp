/*
 * Hands out asyncio's sleep, wait, run_coroutine_threadsafe and get_running_loop through constinit
 * Imported handles. running_loop calls get_running_loop, which raises when no loop is running,
 * while running_loop_or_none returns None in that case.
 */
#include "modules/velmora/asyncio_handles.hpp"

#include "pyglue/exit_safe.hpp"
#include "pyglue/imported.hpp"
#include "pyglue/stdlib_private.hpp"

namespace sensor::velmora {

namespace {

constinit glue::Imported g_sleep{"asyncio", "sleep"};
constinit glue::Imported g_wait{"asyncio", "wait"};
constinit glue::Imported g_submit{"asyncio", "run_coroutine_threadsafe"};
constinit glue::Imported g_get_running_loop{"asyncio", "get_running_loop"};

}  // namespace

py::handle asyncio_sleep() { return g_sleep.get(); }

py::handle asyncio_wait() { return g_wait.get(); }

py::handle run_coroutine_threadsafe() { return g_submit.get(); }

py::object running_loop() { return glue::call(g_get_running_loop.get()); }

py::object running_loop_or_none() { return glue::stdlib_private::running_loop_or_none(); }

}  // namespace sensor::velmora
