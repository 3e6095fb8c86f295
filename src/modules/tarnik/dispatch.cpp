// The dispatcher: one task per command on the main loop. It answers the kinds
// it handles itself, awaits connect and replay in place, and runs each device
// command on its sensor's command loop under COMMAND_TIMEOUT.
#include <string>
#include <string_view>

#include "core/worker/protocol.hpp"
#include "host.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/sdk_log.hpp"
#include "publish.hpp"
#include "scanning.hpp"
#include "worker_access.hpp"
#include "worker_run.hpp"

namespace sensor::tarnik {

namespace {

namespace worker = core::worker;
using worker::CommandKind;

// The text of an exact str, or none.
std::optional<std::string_view> text_of(py::handle value) { return glue::exact_text(value); }

worker::PeriodField period_field(py::handle command) {
  using Form = worker::PeriodField::Form;
  const py::str key("period");
  if (!PyDict_Contains(command.ptr(), key.ptr())) return {Form::Absent};
  const py::object value = map_get(command, key);
  if (PyLong_Check(value.ptr())) {
    int overflow = 0;
    const long long integer = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0) return {Form::Integer, overflow > 0 ? INT64_MAX : INT64_MIN};
    return {Form::Integer, integer};
  }
  if (PyFloat_Check(value.ptr())) return {Form::Real, 0, PyFloat_AS_DOUBLE(value.ptr())};
  return {Form::Other};
}

// The one-shot scan's id, repeated in its answer: an int, or None.
py::object scan_id_field(const py::object& command) {
  const py::object value = map_get(command, "scan_id");
  return PyLong_CheckExact(value.ptr()) ? value : py::object(py::none());
}

// A scan is submitted to the shared loop and answers by itself; its failure to start is only logged.
void submit_scan(WorkerRun& run, const py::object& command, CommandKind kind) {
  const bool once = kind == CommandKind::ScanOnce;
  const char* type = once ? "scan_once" : "start_scan";
  const py::object scan_id = once ? scan_id_field(command) : py::object(py::none());
  const std::optional<std::int64_t> period = worker::scan_period_ms(period_field(command));
  if (!period) {
    publish_scan_message(*run.outbound, "error", "message", py::str(std::string(type) + " failed: invalid period"),
                         scan_id);
    return;
  }
  try {
    const py::object loop = glue::call_method(run.worker, "_ensure_zentor_loop");
    const py::object scan = once ? glue::call_method(run.worker, worker::handler_name(kind).data(), *period, scan_id)
                                 : glue::call_method(run.worker, worker::handler_name(kind).data(), *period);
    run.hold(submit(scan, loop));
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    sdklog::exception(kTag, std::string("_handle_command failed: ") + type);
  }
}

void set_log_path(const py::object& command) {
  try {
    const py::object path = map_get(command, "path");
    glue::call(host().ketril.attr("set_log_path"), glue::truth(path) ? path : py::object(py::str("")));
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    sdklog::exception(kTag, "set_log_path failed: " + failure_text(error).cast<std::string>());
  }
}

void control_replay(WorkerRun& run, const py::object& command, CommandKind kind) {
  const py::object mac = map_get(command, "device_mac");
  const py::object control =
      PyUnicode_CheckExact(mac.ptr()) ? map_get(run.worker.attr("_replay_controls"), mac) : py::object(py::none());
  const bool running = !control.is_none();
  if (running) {
    if (kind == CommandKind::PauseReplay) {
      const py::str key("paused");
      const bool paused = !PyDict_Contains(command.ptr(), key.ptr()) || glue::truth(map_get(command, key));
      control[py::str("paused")] = py::bool_(paused);
    } else {
      control[py::str("stop")] = py::bool_(true);
    }
  }
  answer(*run.outbound, command, running, py::str(running ? "OK" : "Error: no replay running"));
}

// Connect and replay: awaited in place; a failure before their answer is answered here.
glue::Coro run_in_place(std::shared_ptr<WorkerRun> run, py::object command, CommandKind kind) {
  try {
    co_await glue::call_method(run->worker, worker::handler_name(kind).data(), command);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    sdklog::exception(
        kTag, "_handle_command failed: " + std::string(kind == CommandKind::Connect ? "connect" : "replay_bin"));
    answer(*run->outbound, command, false, failure_text(error));
  }
  co_return py::none();
}

glue::Coro run_on_device_loop(std::shared_ptr<WorkerRun> run, py::object command, CommandKind kind, std::string type) {
  const py::object loop = open_command_loop(run->worker, map_get(command, "device_mac"));
  if (loop.is_none()) {
    answer(*run->outbound, command, false, py::str("Device not connected"));
    co_return py::none();
  }
  try {
    const py::object submitted =
        submit(glue::call_method(run->worker, worker::handler_name(kind).data(), command), loop);
    // The limit's expiry cancels the handler on its own loop.
    co_await glue::call(host().wait_for, glue::call(host().wrap_future, submitted), setting("COMMAND_TIMEOUT"));
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_TimeoutError)) {
      sdklog::error(kTag, "_handle_command timeout: " + type);
      answer(*run->outbound, command, false, py::str("Timeout"));
    } else {
      if (!error.matches(PyExc_Exception)) throw;
      sdklog::exception(kTag, "_handle_command failed: " + type);
      answer(*run->outbound, command, false, failure_text(error));
    }
  }
  co_return py::none();
}

glue::Coro dispatch(std::shared_ptr<WorkerRun> run, py::object command) {
  const std::optional<std::string_view> type = text_of(map_get(command, "type"));
  const CommandKind kind = type ? worker::command_kind(*type) : CommandKind::Unknown;
  switch (kind) {
    case CommandKind::Unknown:
    case CommandKind::StopScan: break;
    case CommandKind::Terminate: run->request_exit(); break;
    case CommandKind::SetLogPath: set_log_path(command); break;
    case CommandKind::PauseReplay:
    case CommandKind::StopReplay: control_replay(*run, command, kind); break;
    case CommandKind::ScanOnce:
    case CommandKind::StartScan: submit_scan(*run, command, kind); break;
    case CommandKind::Connect:
    case CommandKind::ReplayBin: co_await run_in_place(run, command, kind); break;
    default: co_await run_on_device_loop(run, command, kind, std::string(*type)); break;
  }
  co_return py::none();
}

}  // namespace

py::object handle_command(const std::shared_ptr<WorkerRun>& run, py::object command) {
  return dispatch(run, std::move(command)).named("Tarnik._handle_command").to_python();
}

}  // namespace sensor::tarnik
