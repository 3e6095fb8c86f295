// Tarnik.run: the worker's whole life in its process, on the process's main
// thread. Start-up, the main loop until the stop flag, the loop's close, the
// shutdown, and the end of the process, whose status tells whether a failure
// escaped. The shutdown runs in any case.
#include "run.hpp"

#include <optional>
#include <string>

#include "core/worker/backend_report.hpp"
#include "core/worker/large_blocks.hpp"
#include "host.hpp"
#include "outbound.hpp"
#include "publish.hpp"
#include "methods.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/host_calls.hpp"
#include "pyglue/sdk_log.hpp"
#include "steps.hpp"
#include "worker_access.hpp"
#include "worker_run.hpp"

namespace sensor::tarnik {

namespace {

using core::worker::ShutdownStep;

bool non_empty_text(py::handle value) { return PyUnicode_Check(value.ptr()) && PyUnicode_GetLength(value.ptr()) > 0; }

bool equals_text(py::handle value, const char* text) {
  return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// On Windows the BLE library's threads need the STA call first; only its absence is forgiven.
void allow_sta() {
  const py::object system = glue::call(glue::import_module("platform").attr("system"));
  if (!equals_text(system, "Windows")) return;
  py::object allow;
  try {
    allow = glue::import_module("bleak.backends.winrt.util").attr("allow_sta");
  } catch (py::error_already_set& error) {
    // idiom: allow, a module without the call is forgiven as a missing module is, with the same log
    if (!error.matches(PyExc_ImportError) && !error.matches(PyExc_AttributeError)) throw;
    sdklog::exception(kTag, "Unexpected error");
    return;
  }
  glue::call(allow);
}

// The worker's records go to the application's log file, never to the stderr it shares with the
// application: an application that configured its own logging asked for nothing there.
void keep_records_from_stderr() {
  for (const char* buffer : {"_startup_buffer_handler", "_controller_startup_buffer_handler"}) {
    py::setattr(host().ketril.attr(buffer), "last_resort", py::bool_(false));
  }
}

void start_up(WorkerRun& run) {
  core::worker::map_large_blocks_apart();  // a host stack's large socket reads kept out of its thread's arena
  const py::object& worker = run.worker;
  keep_records_from_stderr();
  const py::object log_path = worker.attr("_log_path");
  if (non_empty_text(log_path)) glue::call(host().ketril.attr("set_log_path"), log_path);
  const py::object data_log = glue::call(host().os.attr("getenv"), "SENSORSKD_DATA_LOG_ENABLED", "0");
  glue::call(host().ketril.attr("set_data_log_enabled"), py::bool_(equals_text(data_log, "1")));
  allow_sta();

  const py::object outbound = make_outbound(worker.attr("result_queue"), worker.attr("data_queue"));
  worker.attr("_outbound") = outbound;
  run.outbound = outbound_of(outbound);

  py::object backend;
  py::list choice_warnings;  // why host mode was not taken, say: the application is told, not only this log
  {
    const sdklog::WarningCapture capture;
    backend = glue::call(glue::import_module("sensor.gavrin").attr("resolve_bumble_backend"));
    for (const std::string& text : capture.texts()) choice_warnings.append(str_of(text));
  }
  worker.attr("_ble_backend") = backend;
  py::object specs = py::none();
  std::optional<std::string> shown;  // the host stack's transports
  if (!backend.is_none()) {
    specs = backend.attr("transport_specs");
    shown = glue::call(host().repr, specs).cast<std::string>();
  }
  const core::worker::BackendReport report = core::worker::backend_report(shown);
  sdklog::info(kTag, report.log);
  py::object transport = py::str("");
  if (shown) {
    transport = py::reinterpret_steal<py::object>(PyUnicode_Join(py::str(",").ptr(), specs.ptr()));
    if (!transport) throw py::error_already_set();
  }
  const py::str backend_name = str_of(report.backend);
  if (choice_warnings.empty()) {
    publish_message(*run.outbound, "backend_info", {{"backend", backend_name}, {"transport", transport}});
  } else {
    publish_message(*run.outbound, "backend_info",
                    {{"backend", backend_name}, {"transport", transport}, {"warnings", choice_warnings}});
  }
}

// Cancels what still runs on the main loop and lets it end, bounded; then closes the loop.
void close_main_loop(WorkerRun& run, const py::object& loop) {
  shutdown_step([&] { run.request_exit(); });
  shutdown_step([&] {
    const py::object tasks = glue::call(host().all_tasks, loop);
    if (py::len(tasks) == 0) return;
    for (const py::handle task : tasks) glue::cancel(task);
    py::dict limit;
    limit["timeout"] = run.allowance(ShutdownStep::MainLoopClose, "LOOP_CLOSE_TIMEOUT");
    glue::run_until_complete(loop, glue::call_with_keywords(host().wait, py::make_tuple(tasks), limit));
  });
  shutdown_step([&] {
    const double seconds = run.allowance(ShutdownStep::MainLoopClose, "LOOP_CLOSE_TIMEOUT");
    glue::run_until_complete(loop, glue::shutdown_default_executor(loop, seconds));
  });
  shutdown_step([&] {
    glue::call(host().set_event_loop, py::none());
    glue::close_object(loop);
  });
}

void run_main_loop(const std::shared_ptr<WorkerRun>& run) {
  const py::object loop = glue::call(host().new_event_loop);
  glue::call(host().set_event_loop, loop);
  run->worker.attr("_main_event_loop") = loop;
  try {
    glue::run_until_complete(loop, main_coroutine(run));
  } catch (...) {
    close_main_loop(*run, loop);
    throw;
  }
  close_main_loop(*run, loop);
}

// What the child-process facility prints for a run that raised.
void report(const py::object& worker, const py::object& failure) {
  shutdown_step([&] {
    const py::object err = host().sys.attr("stderr");
    glue::call_method(err, "write", "Process " + glue::get_attribute(worker, "name").cast<std::string>() + ":\n");
    glue::call(glue::import_module("traceback").attr("print_exception"), failure);
  });
}

// The process ends here, on both BLE stacks: everything that the host's own
// exit would close is closed, and that exit could wait on a USB transport
// without end. The SDK makes no named resource that multiprocessing would
// release at that exit: its lanes and records pipe are plain pipes.
[[noreturn]] void end_process(int status) {
  for (const char* stream : {"stdout", "stderr"}) {
    try {
      glue::call_method(host().sys.attr(stream), "flush");
    } catch (py::error_already_set&) {
      // Nothing more can be said.
    }
  }
  glue::call(host().os.attr("_exit"), status);
  std::abort();  // os._exit does not return
}

py::object run_method(glue::Arguments<1> arguments) {
  const auto [self] = arguments;
  const auto run = std::make_shared<WorkerRun>(py::reinterpret_borrow<py::object>(self));
  int status = 0;
  py::object failure = py::none();
  try {
    start_up(*run);
    run_main_loop(run);
  } catch (py::error_already_set& error) {
    status = 1;
    failure = error.value();
    sdklog::exception(kTag, "Unexpected error");
  } catch (const std::exception& error) {
    status = 1;
    sdklog::error(kTag, std::string("Unexpected error: ") + error.what());
  }
  shutdown_step([&] { run->request_exit(); });
  tear_down(*run);
  if (!failure.is_none()) report(run->worker, failure);
  end_process(status);
}

}  // namespace

void add_run_method(Methods& methods, py::module_& module) {
  add_method(methods, module,
             glue::declare_function<&run_method>("run", {"self"},
                                                 "The worker's life in its child process, which it ends: never "
                                                 "called in the application's own process."));
}

}  // namespace sensor::tarnik
