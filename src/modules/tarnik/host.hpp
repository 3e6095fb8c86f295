// What the worker takes from the host's modules and the SDK's, looked up once
// at the module's import, so that no call of the worker imports on its way and
// no static is initialised by calling Python.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::tarnik {

namespace py = pybind11;

inline constexpr const char* kTag = "Tarnik";

struct Host {
  py::object new_event_loop, set_event_loop, run_coroutine_threadsafe, wrap_future, wait_for, wait, all_tasks,
      get_running_loop, running_loop_or_none, current_task, sleep, lock;
  py::object cancelled_error;  // asyncio.CancelledError
  py::object timeout_error;    // TimeoutError, which asyncio.wait_for raises
  py::object thread;           // threading.Thread
  py::object parent_process;   // multiprocessing.parent_process
  py::object mossun;           // sensor.mossun: start_loop, and the queue bounds read at each use
  py::object ketril;           // sensor.ketril.Ketril
  py::object repr;             // builtins.repr
  py::object sys;
  py::object os;
  py::object fsencode;  // os.fsencode
  py::object dumps;     // pickle.dumps and pickle.loads: a batch of records that the records pipe carries as a pickle
  py::object loads;
  py::module_ tarnik;  // this module: its timing constants, read at each use
};

// At the module's import; the values live as long as the process. The GIL is held.
void take_host(py::module_& tarnik);
const Host& host();

// A timing constant of the module in seconds (COMMAND_TIMEOUT, ...), read now,
// so that a test can shorten it in a worker it starts. The GIL is held.
double setting(const char* name);

// The module `name` when something has imported it already, else None: what
// was never loaded holds nothing to close. The GIL is held.
py::object loaded_module(const char* name);

// run_coroutine_threadsafe(coroutine, loop): its concurrent future. A coroutine
// that cannot be submitted is closed, so that it is never left unawaited. The GIL is held.
py::object submit(const py::object& coroutine, const py::object& loop);

// str(error) of a caught failure, as an answer or a log line carries it.
py::str failure_text(const py::error_already_set& error);

// What the application is told of a caught failure: its text, and the type of the failure at the root of its
// causes, which the text of a failure that wraps another does not name.
py::str failure_reason(const py::error_already_set& error);

}  // namespace sensor::tarnik
