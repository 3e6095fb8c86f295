// The two public forms of a device operation: a blocking method that hands the
// operation's coroutine to mossun.sync_call, and an awaitable twin that awaits
// mossun.async_call. A guard held by another call refuses at once; the guard
// is let go however the call ends, a cancelled await included. A caller that
// gives up (a cancelled await, Ctrl-C in the blocking wait) is told in one
// line, without a traceback: the operation may still complete on the SDK loop.
#include <optional>
#include <utility>

#include "core/sdk_end.hpp"
#include "host.hpp"
#include "profile.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fork_child.hpp"
#include "pyglue/guarded_step.hpp"
#include "pyglue/sdk_log.hpp"

namespace sensor::ombrel {

namespace {

using core::profile::EndAnswer;
using core::profile::GuardHold;
using core::profile::Refusal;

void log_entry(const OperationPlan& operation) {
  if (sdklog::debug_enabled()) sdklog::debug(kTag, operation.entry_line);
}

core::RefusalsSaid g_refusals_said;  // the GIL guards it

// Once the SDK has ended no command can reach the worker: the call answers at
// once, and its first refusal says why.
std::optional<py::object> refused_after_end(const OperationPlan& operation) {
  if (operation.end_answer == EndAnswer::Proceed) return std::nullopt;
  const std::optional<core::SdkEnd> end = sdk_end();
  if (!end) return std::nullopt;
  if (operation.end_answer == EndAnswer::Text) return refusal_text(*end);
  if (g_refusals_said.first(operation.name, *end)) sdklog::warning(kTag, core::refused_line(operation.name, *end));
  switch (operation.end_answer) {
    case EndAnswer::False: return py::bool_(false);
    case EndAnswer::UnknownLevel: return py::int_(core::profile::kUnknownBattery);
    default: return py::none();
  }
}

py::object refusal_of(const OperationPlan& operation) {
  switch (operation.refusal) {
    case Refusal::False: return py::bool_(false);
    case Refusal::Busy: return py::str(core::profile::kBusy.data(), core::profile::kBusy.size());
    case Refusal::None: break;
  }
  return py::none();
}

py::object bridge_call(const char* bridge, py::object coroutine, double seconds) {
  py::dict keywords;
  keywords["_timeout"] = seconds;
  return glue::call_with_keywords(glue::get_attribute(g_mossun.get(), bridge), py::make_tuple(std::move(coroutine)),
                                  keywords);
}

bool is_cancellation(py::error_already_set& error) {
  return error.matches(glue::get_attribute(g_asyncio.get(), "CancelledError"));
}

glue::Coro awaiting(py::object self, OperationPlan operation, CoroFactory make, py::tuple arguments) {
  log_entry(operation);
  if (auto refused = refused_after_end(operation)) co_return std::move(*refused);
  const std::shared_ptr<Switches> switches = sensor_of(self.ptr()).shared_switches();
  GuardHold hold(*switches, operation.guard);
  if (!hold.enter()) co_return refusal_of(operation);
  py::object result;
  try {
    result = co_await bridge_call("async_call", make(self, arguments).to_python(), operation.bridge_seconds);
  } catch (py::error_already_set& error) {
    if (is_cancellation(error)) {
      sdklog::error(kTag, core::profile::cancelled_line(operation, mac_text(self.ptr())));
    } else if (!operation.failure_line.empty()) {
      sdklog::exception(kTag, operation.failure_line);
    }
    throw;
  }
  if (result.is_none()) sdklog::error(kTag, core::profile::no_result_line(operation, mac_text(self.ptr())));
  co_return result;
}

py::object run_blocking(PyObject* self, const OperationPlan& operation, CoroFactory make, py::tuple arguments) {
  log_entry(operation);
  if (auto refused = refused_after_end(operation)) return std::move(*refused);
  GuardHold hold(switches_of(self), operation.guard);
  if (!hold.enter()) return refusal_of(operation);
  py::object result;
  try {
    result = bridge_call("sync_call", make(py::reinterpret_borrow<py::object>(self), arguments).to_python(),
                         operation.bridge_seconds);
  } catch (py::error_already_set& error) {
    // Ctrl-C ends the caller's wait, as a cancellation ends an await's: no failure of the operation.
    if (!glue::is_exception(error)) {
      sdklog::error(kTag, core::profile::cancelled_line(operation, mac_text(self)));
    } else if (!operation.failure_line.empty()) {
      sdklog::exception(kTag, operation.failure_line);
    }
    throw;
  }
  if (result.is_none()) sdklog::error(kTag, core::profile::no_result_line(operation, mac_text(self)));
  return result;
}

}  // namespace

std::optional<core::SdkEnd> sdk_end() {
  return core::sdk_end(glue::in_forked_child(), glue::truth(glue::get_attribute(g_mossun.get(), "_terminated")));
}

py::str refusal_text(core::SdkEnd end) {
  const std::string_view text = core::refused_answer(end);
  return py::str(text.data(), text.size());
}

py::object run_operation(PyObject* self, bool awaitable, OperationPlan operation, CoroFactory make,
                         py::tuple arguments) {
  if (!awaitable) return run_blocking(self, operation, make, std::move(arguments));
  std::string name = "Ombrel." + operation.name;
  return awaiting(py::reinterpret_borrow<py::object>(self), std::move(operation), make, std::move(arguments))
      .named(std::move(name))
      .to_python();
}

}  // namespace sensor::ombrel
