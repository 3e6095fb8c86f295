// The dispatcher: one task per command on the main loop. The command map is
// read once into its typed command; the dispatcher answers the kinds it handles
// itself, starts and stops scans on the shared loop, awaits connect and replay
// in place, and runs each device command on its sensor's command loop under
// COMMAND_TIMEOUT; those that act on the sensor's stream take turns there.
#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "cleanup_lock.hpp"
#include "core/worker/command.hpp"
#include "core/worker/command_answers.hpp"
#include "core/worker/shared_bound.hpp"
#include "device_commands.hpp"
#include "host.hpp"
#include "loop_threads.hpp"
#include "methods.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/guarded_step.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/sdk_log.hpp"
#include "pyglue/texts.hpp"
#include "publish.hpp"
#include "replay.hpp"
#include "scan_tasks.hpp"
#include "scanning.hpp"
#include "sensors.hpp"
#include "worker_access.hpp"
#include "worker_run.hpp"

namespace sensor::tarnik {

namespace {

namespace worker = core::worker;
using worker::CommandKind;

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

// The typed command of a command map.
worker::Command read_command(const py::object& command) {
  const py::object type = map_get(command, "type");
  worker::CommandView view{glue::exact_text(type), {}};
  const CommandKind kind = view.type ? worker::command_kind(*view.type) : CommandKind::Unknown;
  if (kind == CommandKind::ScanOnce || kind == CommandKind::StartScan) view.period = period_field(command);
  return worker::parse_command(view);
}

// A scan is started on the shared loop and answers by itself, repeating its id; its failure to start is only logged.
void submit_scan(WorkerRun& run, const py::object& command, const worker::Scan& scan) {
  const ScanId id = read_scan_id(command);
  if (!scan.period_ms) {
    publish_scan_message(*run.outbound, "error", "message", py::str(worker::invalid_period_text(scan)), id.value);
    return;
  }
  try {
    start_scan_task(run.worker, ensure_zentor_loop(run.worker), scan.once, *scan.period_ms, id);
  } catch (py::error_already_set& error) {
    glue::log_or_rethrow(error, kTag,
                         worker::dispatch_log(worker::DispatchEvent::Failed, scan.once ? "scan_once" : "start_scan"));
  }
}

void set_log_path(const py::object& command) {
  try {
    const py::object path = map_get(command, "path");
    glue::call(host().ketril.attr("set_log_path"), glue::truth(path) ? path : py::object(py::str("")));
  } catch (py::error_already_set& error) {
    glue::log_or_rethrow(error, kTag, "set_log_path failed: " + failure_text(error).cast<std::string>());
  }
}

// A pause acts at once; a stop answers once its replay has ended and answered, so that a replay of the
// sensor asked for after the stop's answer is taken.
glue::Coro control_replay(std::shared_ptr<WorkerRun> run, py::object command, worker::ReplayControl request) {
  const py::object mac = map_get(command, "device_mac");
  const py::object controls = run->worker.attr("_replay_controls");
  const py::object control = PyUnicode_CheckExact(mac.ptr()) ? map_get(controls, mac) : py::object(py::none());
  const bool running = !control.is_none();
  if (running && request.stop) {
    control[py::str("stop")] = py::bool_(true);
    const worker::SharedBound bound(worker::kReplayEndWait, std::chrono::steady_clock::now());
    while (map_get(controls, mac).is(control)) {
      if (bound.passed(std::chrono::steady_clock::now())) {
        answer(*run->outbound, command, false, str_of(worker::kReplayStillEnding));
        co_return py::none();
      }
      co_await glue::call(host().sleep, std::chrono::duration<double>(worker::kReplayEndPoll).count());
    }
  } else if (running) {
    const py::str key("paused");
    const bool paused = !PyDict_Contains(command.ptr(), key.ptr()) || glue::truth(map_get(command, key));
    control[py::str("paused")] = py::bool_(paused);
  }
  answer(*run->outbound, command, running, str_of(worker::replay_control_answer(running)));
  co_return py::none();
}

// Connect and replay: awaited in place; a failure before their answer is answered here.
glue::Coro run_in_place(std::shared_ptr<WorkerRun> run, py::object command, CommandHandler handler, std::string type) {
  try {
    co_await handler(run->worker, command);
  } catch (py::error_already_set& error) {
    glue::log_or_rethrow(error, kTag, worker::dispatch_log(worker::DispatchEvent::Failed, type));
    answer_failure(*run->outbound, command, error);
  }
  co_return py::none();
}

glue::Coro run_handler(py::object worker, py::object command, CommandHandler handler) {
  co_return co_await handler(worker, command);
}

// An init while another runs is refused at once by the sensor's context, as ever: it changes nothing, so it waits
// for no turn. Asked on the sensor's command loop, where the inits start in the order they came.
bool init_refused(const py::object& worker, const py::object& mac, CommandKind kind) {
  if (kind != CommandKind::Init) return false;
  const py::object context = map_get(map_of(worker, "_data_ctxs"), mac);
  return !context.is_none() && glue::truth(glue::get_attribute(context, "_is_initing"));
}

// A device command whose handler takes the sensor's turn: the sensor's stream operations run one after the other,
// in the order they came, each until it has ended (its cancellation included). The handler's coroutine is made
// once the command has its turn.
glue::Coro in_stream_turn(py::object worker, py::object command, py::object mac, worker::DeviceCommand device) {
  const CommandHandler handler = device_handler(device.kind);
  if (init_refused(worker, mac, device.kind)) co_return co_await handler(worker, command);
  co_return co_await holding(map_get(map_of(worker, "_stream_turns"), mac), run_handler(worker, command, handler));
}

py::object device_coroutine(const WorkerRun& run, const py::object& command, const py::object& mac,
                            worker::DeviceCommand device) {
  if (!worker::takes_stream_turn(device.kind)) return device_handler(device.kind)(run.worker, command);
  return in_stream_turn(run.worker, command, mac, device).named("Tarnik._in_stream_turn").to_python();
}

glue::Coro run_on_device_loop(std::shared_ptr<WorkerRun> run, py::object command, worker::DeviceCommand device) {
  const py::object mac = map_get(command, "device_mac");
  const py::object loop = open_command_loop(run->worker, mac);
  if (loop.is_none()) {
    answer(*run->outbound, command, false, str_of(worker::kDeviceNotConnected));
    co_return py::none();
  }
  try {
    const py::object submitted = submit(device_coroutine(*run, command, mac, device), loop);
    // The limit's expiry cancels the handler on its own loop.
    co_await glue::call(host().wait_for, glue::call(host().wrap_future, submitted), setting("COMMAND_TIMEOUT"));
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_TimeoutError)) {
      sdklog::error(kTag, worker::dispatch_log(worker::DispatchEvent::TimedOut, device.type));
      answer(*run->outbound, command, false, str_of(worker::kCommandTimeout));
    } else {
      glue::log_or_rethrow(error, kTag, worker::dispatch_log(worker::DispatchEvent::Failed, device.type));
      answer_failure(*run->outbound, command, error);
    }
  }
  co_return py::none();
}

glue::Coro dispatch(std::shared_ptr<WorkerRun> run, py::object command) {
  const worker::Command typed = read_command(command);
  if (std::holds_alternative<worker::Terminate>(typed)) {
    run->request_exit();
  } else if (std::holds_alternative<worker::SetLogPath>(typed)) {
    set_log_path(command);
  } else if (const auto* request = std::get_if<worker::ReplayControl>(&typed)) {
    co_await control_replay(run, command, *request);
  } else if (const auto* scan = std::get_if<worker::Scan>(&typed)) {
    submit_scan(*run, command, *scan);
  } else if (std::holds_alternative<worker::StopScan>(typed)) {
    stop_scan_tasks(run->worker, read_scan_id(command));
  } else if (std::holds_alternative<worker::Connect>(typed)) {
    co_await run_in_place(run, command, connect_handler, "connect");
  } else if (std::holds_alternative<worker::ReplayBin>(typed)) {
    co_await run_in_place(run, command, replay_handler, "replay_bin");
  } else if (const auto* device = std::get_if<worker::DeviceCommand>(&typed)) {
    co_await run_on_device_loop(run, command, *device);
  }
  co_return py::none();  // worker::Ignored: nothing is done, nothing answered
}

}  // namespace

py::object handle_command(const std::shared_ptr<WorkerRun>& run, py::object command) {
  return dispatch(run, std::move(command)).named("Tarnik._handle_command").to_python();
}

}  // namespace sensor::tarnik
