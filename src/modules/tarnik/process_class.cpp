// Tarnik is a Python class made from a few lines of Python, so that it is a
// plain SpawnProcess subclass: it pickles by reference, tests subclass it to
// replace a handler, and its constructor is the one the application's process
// runs. Its methods are the module's C++ functions, bound as instance methods.
#include "process_class.hpp"

#include <pybind11/eval.h>

#include <utility>
#include <vector>

#include "core/worker/protocol.hpp"
#include "device_commands.hpp"
#include "loop_threads.hpp"
#include "methods.hpp"
#include "outbound.hpp"
#include "publish.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fastcall.hpp"
#include "replay.hpp"
#include "run.hpp"
#include "scanning.hpp"
#include "sensors.hpp"
#include "worker_access.hpp"

namespace sensor::tarnik {

namespace {

// The attributes are those of the worker's state, in their order; the maps are
// keyed by the sensor's MAC. Only the lanes and the log path matter in the
// application's process: the child works on its own copy.
constexpr const char* kClassSource = R"(
import multiprocessing.context as _context


class Tarnik(_context.SpawnProcess):
    """The BLE worker: a daemon child process, started with the spawn method, that
    does all of the SDK's Bluetooth work. It takes commands from cmd_queue (a
    _MessageLane that the child reads), sends records ("drovik") on data_queue (a
    _RecordPipe, of which it gets the write end) and every other message on
    result_queue (a _MessageLane that the child writes), and ends on "terminate"
    or when its parent process ends. Since the spawn method imports the
    application's main module again in the child, an application that starts the
    worker guards its main code with `if __name__ == "__main__":`."""

    def __init__(self, cmd_queue, result_queue, data_queue, log_path=None):
        super().__init__(daemon=True)
        self.cmd_queue = cmd_queue
        self.result_queue = result_queue
        self.data_queue = data_queue
        self._log_path = log_path
        self._scanner = None
        self._devices = {}
        self._zentors = {}
        self._data_ctxs = {}
        self._raw_bufs = {}
        self._device_states = {}
        self._power_intervals = {}
        self._data_tasks = {}
        self._battery_tasks = {}
        self._reconnect_info = {}
        self._main_event_loop = None
        self._replay_controls = {}
        self._event_loops = {}
        self._event_threads = {}
        self._data_event_loops = {}
        self._data_event_threads = {}
        self._cleanup_locks = {}
        self._stream_turns = {}
        self._zentor_event_loop = None
        self._zentor_event_thread = None
        self._ble_backend = None
        self._dongle_assignments = {}
        self._connect_locks = {}


del _context
)";

py::object publish_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs < 1) {
    glue::raise_error(PyExc_TypeError, "_publish() missing required argument 'self' (pos 1)");
  }
  publish_call(*worker_outbound(args[0]), "_publish", args + 1, nargs - 1, kwnames);
  return py::none();
}

// The stop flag: false until the worker runs and is told to stop.
py::object should_exit(glue::Arguments<1> arguments) {
  const auto [self] = arguments;
  PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (dict == nullptr) throw py::error_already_set();
  const py::object outbound = map_get(py::reinterpret_steal<py::object>(dict), "_outbound");
  return py::bool_(!outbound.is_none() && outbound_of(outbound)->exit_requested());
}

}  // namespace

void add_process_class(py::module_& module) {
  py::exec(kClassSource, module.attr("__dict__"));
  const py::object tarnik = module.attr("Tarnik");
  remember_worker_class(tarnik);

  py::list droppable;
  for (std::string_view kind : core::worker::kDroppableKinds) droppable.append(py::str(kind.data(), kind.size()));
  tarnik.attr("_DROPABLE_MSG_TYPES") = py::tuple(droppable);

  std::vector<std::pair<const char*, py::object>> methods;
  add_run_method(methods, module);
  methods.emplace_back("_publish",
                       glue::make_function(module, glue::declare_function<&publish_method>(
                                                       "_publish", {"self", "msg_type", "/", "**fields"},
                                                       "Queues the message {'type': msg_type, **fields} for "
                                                       "the application's process; from any thread of the "
                                                       "worker.")));
  add_loop_thread_methods(methods, module);
  add_scanning(methods, module);
  add_sensor_methods(methods, module);
  add_device_commands(methods, module);
  add_parameter_commands(methods, module);
  add_replay_methods(methods, module);
  for (const auto& [name, function] : methods) tarnik.attr(name) = glue::instance_method(function);

  const py::object getter =
      glue::make_function(module, glue::declare_function<&should_exit>(
                                      "_should_exit", {"self"}, "The worker's stop flag, set once and never reset."));
  tarnik.attr("_should_exit") = glue::call(reinterpret_cast<PyObject*>(&PyProperty_Type), getter, py::none(),
                                           py::none(), "The worker's stop flag, set once and never reset.");
}

}  // namespace sensor::tarnik
