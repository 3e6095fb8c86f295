/*
 * Runs a connected sensor's device commands (init, battery read, stream start and stop, mode and
 * app control) and its battery poller as coroutines on the sensor's command loop. Each handler
 * finds the sensor's device object in "_zentors" or its data context in "_data_ctxs" by
 * "device_mac", awaits the call on it, answers on the worker's outbound, and on failure logs or
 * rethrows. Init can start the poller, which rereads its interval from the sensor book on every
 * round and publishes "power_changed". The handlers are wrapped as CommandHandler constants and
 * listed in kDeviceHandlers, which a static_assert ties to the worker's list of device commands;
 * device_handler finds a handler there, and add_device_commands registers each handler as a Python
 * method.
 */
#include "device_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "core/worker/command_answers.hpp"
#include "core/worker/device_rules.hpp"
#include "device_calls.hpp"
#include "host.hpp"
#include "loop_threads.hpp"
#include "methods.hpp"
#include "publish.hpp"
#include "sensor_book.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/host_calls.hpp"
#include "pyglue/sdk_log.hpp"
#include "sensors.hpp"
#include "steps.hpp"
#include "worker_access.hpp"

namespace sensor::tarnik {

namespace {

namespace worker = core::worker;
using worker::CommandKind;

// Each handler's name comes from the worker's table for its kind, and the same name both registers
// the Python method and labels its failure logs.
constexpr const char* kInitName = worker::kHandlerName<CommandKind::Init>;
constexpr const char* kBatteryName = worker::kHandlerName<CommandKind::GetBattery>;
constexpr const char* kStartName = worker::kHandlerName<CommandKind::StartNotification>;
constexpr const char* kStopName = worker::kHandlerName<CommandKind::StopNotification>;
constexpr const char* kAppControlName = worker::kHandlerName<CommandKind::SetKordilAppControl>;
constexpr const char* kModeName = worker::kHandlerName<CommandKind::SetKordilMode>;
// The poller's method name: battery_loop is registered under it, and start_poller reaches the
// poller through it.
constexpr char kBatteryLoopName[] = "_battery_loop";

glue::Coro battery_loop(py::object self, py::str mac);

// Used by init, the battery read and the poller, so every level that is read reaches the
// application the same way.
void publish_power(py::handle self, const py::object& mac, py::object level) {
  publish_message(*worker_outbound(self), "power_changed", {{"device_mac", mac}, {"power", std::move(level)}});
}

// A package count that reaches the sensor: an int (not a bool) within the bounds.
bool package_count_valid(const py::object& count) {
  // A Python bool is a subclass of int, so True would pass PyLong_Check on its own; it is refused
  // here explicitly.
  if (!PyLong_Check(count.ptr()) || PyBool_Check(count.ptr())) return false;
  int overflow = 0;
  // Too large a value sets overflow and raises no error, so such a count is refused and does not
  // fail the command.
  const long long value = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
  // The value -1 comes with a set error only when the conversion really failed, and that error is
  // raised.
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  return overflow == 0 && worker::package_count_valid(value);
}

// ------------------------------------------------------------------ init and battery

glue::Coro battery_loop(py::object self, py::str mac) {
  // The MAC is converted to text once, for the sensor book lookups and for the log.
  const std::string name = text_of(mac);
  while (true) {
    // The interval is read again on every round, so an interval set by a later init governs the
    // next wait.
    const std::int64_t interval = sensor_book(self).power_interval(name);
    const bool connected = !map_get(map_of(self, "_zentors"), mac).is_none();
    // When next_poll_seconds gives no wait, the coroutine returns and the poller's task ends.
    const std::optional<double> wait = worker::next_poll_seconds(interval, connected);
    if (!wait) co_return py::none();
    // The wait comes first, so the first read comes one interval after the start; init makes its
    // own read before it starts the poller.
    co_await glue::call(host().sleep, *wait);
    try {
      // The device object is looked up again after the wait, because it may have been removed
      // while the poller slept.
      const py::object zentor = map_get(map_of(self, "_zentors"), mac);
      // Raising KeyError sends a device that went away through the same log path as a failed read;
      // the next round passes the disconnected state to next_poll_seconds.
      if (zentor.is_none()) glue::raise_error(PyExc_KeyError, mac);  // gone while the poller slept
      publish_power(self, mac, co_await battery_level(zentor));
    } catch (py::error_already_set& error) {
      // If log_or_rethrow does not rethrow the error, it is logged with the MAC and polling goes
      // on; an error it rethrows ends the task.
      glue::log_or_rethrow(error, kTag, std::string(worker::kBatteryRefreshFailed) + name);
    }
  }
}

// The sensor's one poller: an earlier one is cancelled first, so that a second
// init never leaves two polling, nor one that outlives its connection.
void start_poller(py::handle self, const py::object& mac) {
  cancel_task(self, mac, "_battery_tasks", "_event_loops");
  const py::object loop = glue::call(host().get_running_loop);
  // The task is kept under the MAC, so that the next start_poller finds it and cancels it.
  map_of(self, "_battery_tasks")[mac] =
      glue::create_task(loop, call_sensor_method<kBatteryLoopName, battery_loop>(self, mac));
}

glue::Coro do_init(py::object self, py::object command) {
  const py::object mac = required(command, "device_mac");
  const std::shared_ptr<Outbound> outbound = worker_outbound(self);
  // When the command has no count, the worker's default is used; a command without an interval
  // gets 0.
  const py::object count = field_or(command, "package_sample_count", py::int_(worker::kDefaultPackageSampleCount));
  const py::object requested = field_or(command, "power_refresh_interval", py::int_(0));
  const std::int64_t interval = worker::power_refresh_ms(glue::host_int64(requested, "power_refresh_interval"));
  // The count is checked before the context is looked up, so a bad count is refused even for a
  // sensor that is not connected.
  if (!package_count_valid(count)) {
    answer(*outbound, command, false, py::str(worker::kInvalidPackageCount.data()));
    co_return py::none();
  }
  const py::object context = map_get(map_of(self, "_data_ctxs"), mac);
  if (context.is_none()) {
    answer(*outbound, command, false, str_of(worker::kNotConnected));
    co_return py::none();
  }
  py::object done;
  try {
    // The value that init returns decides success and is also sent back as the answer's "result".
    done = co_await glue::call_method(context, "init", count);
  } catch (py::error_already_set& error) {
    glue::log_or_rethrow(error, kTag, worker::handler_failure_log(kInitName, text_of(mac)));
    answer_failure(*outbound, command, error);
    co_return py::none();
  }
  const bool ok = glue::truth(done);
  // The device object is looked up only after a successful init; after_init then decides the
  // follow-up steps from success, whether the object is there, and the interval.
  const py::object zentor = ok ? map_get(map_of(self, "_zentors"), mac) : py::object(py::none());
  const worker::AfterInit next = worker::after_init(ok, !zentor.is_none(), interval);
  if (next.keep_interval) {
    // The interval goes into the sensor book, which the poller reads, and into the worker's
    // "_power_intervals" map.
    sensor_book(self).set_power_interval(text_of(mac), interval);
    map_of(self, "_power_intervals")[mac] = py::int_(interval);
  }
  // A failed battery read is logged and does not fail the init; the answer below still reports the
  // init's own result.
  if (next.read_battery) {
    try {
      publish_power(self, mac, co_await battery_level(zentor));
    } catch (py::error_already_set& error) {
      glue::log_or_rethrow(error, kTag, "Unexpected error");
    }
  }
  if (next.start_poller) start_poller(self, mac);
  // Published directly and not through answer(), because the answer carries "device_info", which
  // is filled from the context's "_device_info" only when after_init asks for it.
  publish_message(
      *outbound, "command_result",
      {{"cmd_id", map_get(command, "cmd_id")},
       {"device_mac", mac},
       {"success", py::bool_(ok)},
       {"result", done},
       {"device_info", next.device_info ? glue::get_attribute(context, "_device_info") : py::object(py::none())}},
      // The context refuses only while another init of it runs.
      ok ? Fields{} : Fields{{"error", str_of(worker::kInitRunning)}});
  co_return py::none();
}

glue::Coro do_get_battery(py::object self, py::object command) {
  const py::object mac = required(command, "device_mac");
  const std::shared_ptr<Outbound> outbound = worker_outbound(self);
  const py::object zentor = map_get(map_of(self, "_zentors"), mac);
  if (zentor.is_none()) {
    // Without a device object the answer is False with the "unread" level and the not-connected
    // error.
    answer(*outbound, command, false, py::int_(worker::kBatteryUnread), {{"error", str_of(worker::kNotConnected)}});
    co_return py::none();
  }
  py::object level;
  try {
    level = co_await battery_level(zentor);
  } catch (py::error_already_set& error) {
    glue::log_or_rethrow(error, kTag, worker::handler_failure_log(kBatteryName, text_of(mac)));
    answer(*outbound, command, false, py::int_(worker::kBatteryUnread), {{"error", failure_reason(error)}});
    co_return py::none();
  }
  // "power_changed" is published before the answer, in the order the method's docstring gives.
  publish_power(self, mac, level);
  answer(*outbound, command, true, level);
  co_return py::none();
}

// ------------------------------------------------------------------ streaming

enum class Stream { Start, Stop };

// The start's "stream": the application's tag for the stream's records; none
// when it gives none, or one that is no count.
std::optional<std::uint64_t> stream_tag(const py::object& command) {
  // Gives none both when "stream" is absent and when it holds no count.
  return glue::count_or_none(field_or(command, "stream", py::none()));
}

glue::Coro switch_stream(py::object self, py::object command, Stream which) {
  const py::object mac = required(command, "device_mac");
  const std::shared_ptr<Outbound> outbound = worker_outbound(self);
  const py::object context = map_get(map_of(self, "_data_ctxs"), mac);
  const bool start = which == Stream::Start;
  const bool has_context = !context.is_none();
  // hasInit is asked only when there is a context and the command is a start, so a stop never
  // calls it and a None context is never called.
  if (worker::stream_refused(start, has_context, has_context && start && context_initialised(context))) {
    answer(*outbound, command, false, str_of(worker::kStreamNotReady));
    co_return py::none();
  }
  // The per-sensor tally counts the records sent for the current tag; its sent() at the end of the
  // call decides how the answer is shaped.
  const std::shared_ptr<worker::StreamTally> tally = sensor_book(self).stream_tally(text_of(mac));
  // Named before the sensor is asked: its first records carry the new tag.
  if (start) tally->begin(stream_tag(command));
  py::object result;
  try {
    result = co_await switch_for_user(context, start);
  } catch (py::error_already_set& error) {
    glue::log_or_rethrow(error, kTag, worker::handler_failure_log(start ? kStartName : kStopName, text_of(mac)));
    // A failure that ended the stream is answered with what a stop's answer says of it, so that the application
    // waits for its records and closes it; a stop the sensor refused leaves it running.
    const worker::StreamTally::Sent sent = tally->sent();
    // isDataTransfering is read after the failure, so the answer reflects the context's state once
    // the call has failed.
    if (sent.tag && !glue::truth(glue::get_attribute(context, "isDataTransfering"))) {
      answer_ended_stream(*outbound, command, false, failure_text(error), sent, {{"error", failure_reason(error)}});
    } else {
      answer_failure(*outbound, command, error);
    }
    co_return py::none();
  }
  // A stop answers once the stream's records are all sent: the answer says how many, so that the
  // application can wait for those that its result queue's answer overtook.
  const worker::StreamTally::Sent sent = tally->sent();
  if (worker::stop_reports_records(which == Stream::Stop, sent.tag)) {
    answer_ended_stream(*outbound, command, true, result, sent);
  } else {
    // A start, and a stop with no tagged stream, are answered with the call's result as it is.
    answer(*outbound, command, true, result);
  }
  co_return py::none();
}

glue::Coro do_start_notification(py::object self, py::object command) {
  return switch_stream(std::move(self), std::move(command), Stream::Start);
}

glue::Coro do_stop_notification(py::object self, py::object command) {
  return switch_stream(std::move(self), std::move(command), Stream::Stop);
}

// ------------------------------------------------------------------ mode and app control

enum class Setting { AppControl, Mode };

glue::Coro device_setting(py::object self, py::object command, Setting which) {
  const py::object mac = required(command, "device_mac");
  const std::shared_ptr<Outbound> outbound = worker_outbound(self);
  const py::object zentor = map_get(map_of(self, "_zentors"), mac);
  if (zentor.is_none()) {
    answer(*outbound, command, false, str_of(worker::kNotConnected));
    co_return py::none();
  }
  py::object accepted;
  try {
    if (which == Setting::AppControl) {
      // A missing open, close or stop is sent as False, and a missing mode is sent as 0.
      const py::bool_ no(false);
      accepted = co_await set_app_control(zentor, field_or(command, "open", no), field_or(command, "close", no),
                                          field_or(command, "stop", no));
    } else {
      accepted = co_await set_mode(zentor, field_or(command, "mode", py::int_(0)));
    }
  } catch (py::error_already_set& error) {
    glue::log_or_rethrow(
        error, kTag,
        worker::handler_failure_log(which == Setting::AppControl ? kAppControlName : kModeName, text_of(mac)));
    answer_failure(*outbound, command, error);
    co_return py::none();
  }
  // Once the call has returned, the answer always reports success, and a refusal by the sensor
  // shows only in its text.
  answer(*outbound, command, true, py::str(worker::device_setting_answer(glue::truth(accepted)).data()));
  co_return py::none();
}

glue::Coro do_set_kordil_app_control(py::object self, py::object command) {
  return device_setting(std::move(self), std::move(command), Setting::AppControl);
}

glue::Coro do_set_kordil_mode(py::object self, py::object command) {
  return device_setting(std::move(self), std::move(command), Setting::Mode);
}

// ------------------------------------------------------------------ the handlers

const CommandHandler init_handler = &call_command_method<kInitName, do_init>;
// Each constant binds a handler name to its coroutine through call_command_method; the dispatcher
// reaches these constants only through kDeviceHandlers.
const CommandHandler battery_handler = &call_command_method<kBatteryName, do_get_battery>;
const CommandHandler start_notification_handler = &call_command_method<kStartName, do_start_notification>;
const CommandHandler stop_notification_handler = &call_command_method<kStopName, do_stop_notification>;
const CommandHandler app_control_handler = &call_command_method<kAppControlName, do_set_kordil_app_control>;
const CommandHandler mode_handler = &call_command_method<kModeName, do_set_kordil_mode>;

// The handler is held by pointer because the handlers from other files are extern constants: their
// addresses are constant expressions, but their values are not, and the table is constexpr.
struct DeviceHandler {
  CommandKind kind;
  const CommandHandler* handler;
};

// Each device command's handler, in the order of the worker's list of
// commands: one that misses a device command, or names a kind that is none,
// does not build.
constexpr DeviceHandler kDeviceHandlers[] = {
    {CommandKind::Disconnect, &disconnect_handler},
    {CommandKind::Init, &init_handler},
    {CommandKind::StartNotification, &start_notification_handler},
    {CommandKind::StopNotification, &stop_notification_handler},
    {CommandKind::GetBattery, &battery_handler},
    {CommandKind::GetParam, &get_param_handler},
    {CommandKind::SetKordilAppControl, &app_control_handler},
    {CommandKind::SetKordilMode, &mode_handler},
    {CommandKind::SetParam, &set_param_handler},
};
// Checked at compile time, so adding a device command to the worker without a handler here stops
// the build.
static_assert(worker::matches_device_commands(kDeviceHandlers),
              "the device handler table must hold each device command of the worker's list once, in its order");

// ------------------------------------------------------------------ Python-facing

}  // namespace

// device_index gives an optional; value() throws std::bad_optional_access for a kind that is not a
// device command.
CommandHandler device_handler(CommandKind kind) { return *kDeviceHandlers[worker::device_index(kind).value()].handler; }

void add_device_commands(std::vector<std::pair<const char*, py::object>>& methods, py::module_& module) {
  add_command_method<kInitName, do_init>(
      methods, module,
      "Initialises cmd's sensor through its data context: the battery level, polling when asked, then the "
      "answer with its DeviceInfo.");
  add_command_method<kBatteryName, do_get_battery>(
      methods, module, "Reads cmd's sensor's battery: \"power_changed\", then the level; or (False, -1).");
  add_command_method<kStartName, do_start_notification>(
      methods, module, "Starts an initialised sensor's stream through its data context.");
  add_command_method<kStopName, do_stop_notification>(methods, module,
                                                      "Stops the sensor's stream through its data context.");
  add_command_method<kAppControlName, do_set_kordil_app_control>(
      methods, module, "Sends cmd's open, close and stop to the sensor: \"OK\" or \"Error: Unknown error\".");
  add_command_method<kModeName, do_set_kordil_mode>(
      methods, module, "Sends cmd's mode to the sensor: \"OK\" or \"Error: Unknown error\".");
  // The poller is registered as a sensor method, taking self and the MAC, not as a command.
  add_sensor_method<kBatteryLoopName, battery_loop>(
      methods, module, "Polls the sensor's battery at its interval while it stays connected.");
}

}  // namespace sensor::tarnik
