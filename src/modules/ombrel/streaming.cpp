// Starting and stopping the sensor's stream. The worker starts streaming
// before it replies, and its records travel on the data queue while the reply
// travels on the result queue: delivery is armed before the command goes out,
// and put back when the start does not succeed.
#include "host.hpp"
#include "profile.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/forced_unwind.hpp"

namespace sensor::ombrel {

namespace {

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
  py::object success;
  try {
    success = success_of(co_await send_async(self, command_of("start_notification"), kCommandSeconds));
  }
  SENSOR_PASS_FORCED_UNWIND catch (...) {
    switches.disarm_stream(arming);  // cancelled on the SDK loop, or failed
    throw;
  }
  if (!glue::truth(success)) switches.disarm_stream(arming);
  co_return success;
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
  const py::object success = success_of(co_await send_async(self, command_of("stop_notification"), kCommandSeconds));
  if (glue::truth(success)) switches.stream_stopped();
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
