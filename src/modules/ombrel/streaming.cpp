// Starting and stopping the sensor's stream. The worker starts streaming
// before it replies, and its records travel on the data queue while the reply
// travels on the result queue: delivery is armed before the command goes out,
// and put back when the start does not succeed. The start tags the stream with
// the epoch it armed, and the worker's records carry the tag, so that a
// stopped stream's records never pass as the next one's. For the same reason
// the stop's reply overtakes the stream's last records: the stop says how many
// the worker sent, and delivery stays on until they reached the data callback
// (core/profile/stop_wait.hpp); those that did not by then are the stop's to
// drop, and to count.
#include <chrono>
#include <string>
#include <utility>

#include "core/profile/stop_wait.hpp"
#include "host.hpp"
#include "profile.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/forced_unwind.hpp"
#include "pyglue/sdk_log.hpp"

namespace sensor::ombrel {

namespace {

using core::profile::CountedStream;
using core::profile::StopWait;

glue::Coro records_handed_on(py::object self, CountedStream stream, py::object reply, double deadline,
                             std::string operation);

glue::Coro start_stream(py::object self, py::tuple) {
  SensorProfile& sensor = sensor_of(self.ptr());
  const auto arming = sensor.start_stream();
  if (!arming) {
    if (sensor.replay_streaming())
      sdklog::warning(kTag, core::profile::replay_refuses_line("start", mac_text(self.ptr())));
    co_return py::bool_(false);
  }
  const double deadline = core::profile::stop_deadline(steady_seconds(), kCommandSeconds);
  const py::dict command = command_map(core::profile::start_stream_command(*arming));
  py::object reply;
  py::object success;
  try {
    reply = co_await send_async(self, command, kCommandSeconds);
    success = outcome_of(self.ptr(), "startDataNotification", reply);
  }
  SENSOR_PASS_FORCED_UNWIND catch (...) {
    sensor.start_failed(*arming);  // cancelled on the SDK loop, or failed
    throw;
  }
  if (!glue::truth(success)) {
    // A start that failed once its stream had sent records reports them as a stop does: they reach the data
    // callback, as its replay gives them, before delivery is put back.
    co_await records_handed_on(self, sensor.armed_stream(*arming), reply, deadline, "startDataNotification");
    sensor.start_failed(*arming);
  }
  co_return success;
}

glue::Coro records_delivered(StopWait wait) {
  const py::object sleep = glue::get_attribute(g_asyncio.get(), "sleep");
  while (wait.look(steady_seconds()) == StopWait::Look::Wait) {
    co_await glue::call(sleep, core::profile::kDeliveryLookSeconds);
  }
  co_return py::none();
}

OperationPlan stream_operation(PyObject* self, const char* name, bool awaitable) {
  return core::profile::stream_operation(name, awaitable, mac_text(self));
}

// The records that the reply says `stream` handed on reach the data callback, as long as they keep coming and
// until `deadline`; then its count closes, and what that dropped is said, naming `operation`, the call that ended it.
glue::Coro records_handed_on(py::object self, CountedStream stream, py::object reply, double deadline,
                             std::string operation) {
  const auto sent = sensor_of(self.ptr())
                        .records_to_await(stream, stream_tag(reply_field(reply, "stream", py::none())),
                                          glue::count_or_none(reply_field(reply, "records", py::none())));
  if (sent) {
    co_await records_delivered(StopWait(stream.delivered, *sent, steady_seconds(), deadline));
    const auto line = core::profile::stop_drop_line(operation, mac_text(self.ptr()), *sent, stream.delivered->close());
    if (line) sdklog::warning(kTag, *line);
  }
  co_return py::none();
}

}  // namespace

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

glue::Coro stop_stream(py::object self, std::string operation) {
  SensorProfile& sensor = sensor_of(self.ptr());
  const auto stop = sensor.stop_stream();
  if (!stop) co_return py::bool_(false);
  const double deadline = core::profile::stop_deadline(steady_seconds(), kCommandSeconds);
  const py::object reply = co_await send_async(self, command_map(core::profile::Command::StopStream), kCommandSeconds);
  const py::object success = outcome_of(self.ptr(), "stopDataNotification", reply);
  // A failed stop closes the stream only when the worker says it ended it; one the sensor refused runs on.
  if (!glue::truth(success) &&
      !core::profile::names_stream(stream_tag(reply_field(reply, "stream", py::none())), stop->epoch)) {
    co_return success;
  }
  co_await records_handed_on(self, *stop, reply, deadline, std::move(operation));
  sensor.stream_stopped();
  co_return success;
}

namespace {

// Refused while a replay streams to the profile, as a start is: the stop would end the replay's delivery.
glue::Coro stop_data_notification(py::object self, py::tuple) {
  if (sensor_of(self.ptr()).replay_streaming()) {
    sdklog::warning(kTag, core::profile::replay_refuses_line("stop", mac_text(self.ptr())));
    co_return py::bool_(false);
  }
  co_return co_await stop_stream(std::move(self), "stopDataNotification");
}

}  // namespace

glue::Coro close_ended_stream(py::object self, py::object reply, double began) {
  SensorProfile& sensor = sensor_of(self.ptr());
  const auto ended = sensor.stream_named(stream_tag(reply_field(reply, "stream", py::none())));
  if (!ended) co_return py::none();
  co_await records_handed_on(self, *ended, reply, core::profile::stop_deadline(began, kCommandSeconds), "setParam");
  sensor.stream_ended(*ended);
  report_error(self.ptr(), reply_field(reply, "result", py::str("")));
  co_return py::none();
}

py::object method_private_start(PyObject* self) {
  return start_stream(py::reinterpret_borrow<py::object>(self), py::tuple())
      .named("Ombrel._startDataNotification")
      .to_python();
}
py::object method_private_stop(PyObject* self) {
  return stop_data_notification(py::reinterpret_borrow<py::object>(self), py::tuple())
      .named("Ombrel._stopDataNotification")
      .to_python();
}
py::object method_start(PyObject* self) {
  return run_operation(self, false, stream_operation(self, "startDataNotification", false), &start_stream);
}
py::object method_async_start(PyObject* self) {
  return run_operation(self, true, stream_operation(self, "startDataNotification", true), &start_stream);
}
py::object method_stop(PyObject* self) {
  return run_operation(self, false, stream_operation(self, "stopDataNotification", false), &stop_data_notification);
}
py::object method_async_stop(PyObject* self) {
  return run_operation(self, true, stream_operation(self, "stopDataNotification", true), &stop_data_notification);
}

void add_streaming_methods(std::vector<PyMethodDef>& table) {
  table.push_back(glue::declare_method<&method_private_start>("_startDataNotification", "The start coroutine."));
  table.push_back(glue::declare_method<&method_private_stop>("_stopDataNotification", "The stop coroutine."));
  table.push_back(glue::declare_method<&method_start>(
      "startDataNotification",
      "Starts the stream; False while another start or stop runs, before init, or while a replay streams to this "
      "profile (a warning says so)."));
  table.push_back(glue::declare_method<&method_async_start>("asyncStartDataNotification", "The awaitable start."));
  table.push_back(glue::declare_method<&method_stop>(
      "stopDataNotification",
      "Stops the stream; False while another start or stop runs, when the sensor refused (the stream runs on) or "
      "failed (the stream ended), or while a replay streams to this profile (a warning says so; stopBinReplay stops "
      "it)."));
  table.push_back(glue::declare_method<&method_async_stop>("asyncStopDataNotification", "The awaitable stop."));
}

}  // namespace sensor::ombrel
