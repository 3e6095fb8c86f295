// Starting and stopping the sensor's stream. The worker starts streaming
// before it replies, and its records travel on the data queue while the reply
// travels on the result queue: delivery is armed before the command goes out,
// and put back when the start does not succeed. The start tags the stream with
// the epoch it armed, and the worker's records carry the tag, so that a
// stopped stream's records never pass as the next one's. For the same reason
// the stop's reply overtakes the stream's last records: the stop says how many
// the worker sent, and delivery stays on until they reached the data callback.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/progress_bound.hpp"
#include "host.hpp"
#include "profile.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/forced_unwind.hpp"
#include "pyglue/sdk_log.hpp"

namespace sensor::ombrel {

namespace {

// How long a stop waits for the records it overtook to reach the data
// callback: as long as they keep reaching it (a loaded machine hands them on
// late) until none did for this long, and never past its own command bound
// less a margin, so that the stop still answers within that bound; a
// callback that holds them longer loses the rest to the stop.
constexpr double kDeliveryQuietSeconds = 3.0;
constexpr double kAnswerMarginSeconds = 1.0;
// How often it looks: a look is one lock, and the stop answers at most one look late.
constexpr double kDeliveryLook = 0.005;

bool ready_and_inited(const Switches& switches) {
  return switches.state() == ConnectionState::Ready && switches.inited();
}

py::dict command_of(const char* type) {
  py::dict command;
  command["type"] = type;
  return command;
}

glue::Coro start_stream(py::object self, py::tuple) {
  Switches& switches = switches_of(self.ptr());
  if (!ready_and_inited(switches)) co_return py::bool_(false);
  const core::profile::StreamArming arming = switches.arm_stream();
  ProfileState& state = state_of(self.ptr());
  state.stream_records->end();
  state.stream_records = std::make_shared<core::DeliveryCount>();
  py::dict command = command_of("start_notification");
  command["stream"] = py::int_(arming.epoch);
  py::object success;
  try {
    success = success_of(co_await send_async(self, command, kCommandSeconds));
  }
  SENSOR_PASS_FORCED_UNWIND catch (...) {
    switches.disarm_stream(arming);  // cancelled on the SDK loop, or failed
    throw;
  }
  if (!glue::truth(success)) switches.disarm_stream(arming);
  co_return success;
}

// The count the stop's reply reports for the stream of `epoch`; none when it
// reports none (a worker that counts nothing leaves nothing to wait for).
std::optional<std::uint64_t> records_sent(py::handle reply, std::uint64_t epoch) {
  if (!is_stream(reply_field(reply, "stream", py::none()), epoch)) return std::nullopt;
  return glue::count_or_none(reply_field(reply, "records", py::none()));
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Until `expected` records of the stream reached the data callback, the count
// ended (the link or the profile went), or the bound passed (by `deadline` at
// the latest); the SDK loop runs meanwhile.
glue::Coro records_delivered(py::object self, std::shared_ptr<core::DeliveryCount> delivered, std::uint64_t expected,
                             double deadline) {
  using Outcome = core::DeliveryCount::Outcome;
  const py::object sleep = glue::get_attribute(g_asyncio.get(), "sleep");
  const double began = steady_seconds();
  core::ProgressBound bound(began, kDeliveryQuietSeconds, deadline - began);
  std::uint64_t seen = delivered->seen();
  while (delivered->outcome(expected) == Outcome::TimedOut) {
    const double now = steady_seconds();
    if (const std::uint64_t count = delivered->seen(); count != seen) {
      seen = count;
      bound.moved(now);
    }
    if (bound.over(now)) {
      sdklog::warning(kTag, "stopDataNotification: " + std::to_string(delivered->seen()) + " of " +
                                std::to_string(expected) + " records of " + mac_text(self.ptr()) +
                                " reached the data callback in time; the rest are dropped");
      break;
    }
    co_await glue::call(sleep, kDeliveryLook);
  }
  co_return py::none();
}

Operation stream_operation(PyObject* self, const char* name, bool awaitable) {
  Operation operation = plain_operation(self, name, awaitable, kCommandSeconds);
  operation.guard = Guard::Starting;
  operation.refusal = py::bool_(false);
  operation.failure_line = operation.name + " failed";
  return operation;
}

}  // namespace

glue::Coro stop_stream(py::object self, py::tuple) {
  Switches& switches = switches_of(self.ptr());
  if (!ready_and_inited(switches)) co_return py::bool_(false);
  const std::uint64_t epoch = switches.epoch();
  const std::shared_ptr<core::DeliveryCount> delivered = state_of(self.ptr()).stream_records;
  const double deadline = steady_seconds() + kCommandSeconds - kAnswerMarginSeconds;
  const py::object reply = co_await send_async(self, command_of("stop_notification"), kCommandSeconds);
  const py::object success = success_of(reply);
  if (!glue::truth(success)) co_return success;
  // Delivery stays on until the records the reply overtook are in, unless the stream changed meanwhile.
  if (const auto sent = records_sent(reply, epoch); sent && switches.is_current(epoch)) {
    co_await records_delivered(self, delivered, *sent, deadline);
  }
  switches.stream_stopped();
  co_return success;
}

py::object method_private_start(PyObject* self) {
  return start_stream(py::reinterpret_borrow<py::object>(self), py::tuple())
      .named("Ombrel._startDataNotification")
      .to_python();
}
py::object method_private_stop(PyObject* self) {
  return stop_stream(py::reinterpret_borrow<py::object>(self), py::tuple())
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
  return run_operation(self, false, stream_operation(self, "stopDataNotification", false), &stop_stream);
}
py::object method_async_stop(PyObject* self) {
  return run_operation(self, true, stream_operation(self, "stopDataNotification", true), &stop_stream);
}

}  // namespace sensor::ombrel
