// The two public forms of a device operation: a blocking method that hands the
// operation's coroutine to mossun.sync_call, and an awaitable twin that awaits
// mossun.async_call. A guard held by another call refuses at once; the guard
// is let go however the call ends, a cancelled await included.
#include <cctype>
#include <utility>

#include "core/seconds_text.hpp"
#include "host.hpp"
#include "profile.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/sdk_log.hpp"

namespace sensor::ombrel {

namespace {

void log_entry(const Operation& operation) {
  if (sdklog::debug_enabled()) sdklog::debug(kTag, operation.entry_line);
}

// The bridge gives None when its limit ran out or the coroutine failed or was
// cancelled on the SDK loop; its own line may carry no text, so say what ended.
void log_no_result(PyObject* self, const Operation& operation) {
  sdklog::error(kTag, operation.name + " gave no result within " + core::seconds_short_text(operation.bridge_seconds) +
                          " s (timed out, failed or cancelled): " + mac_text(self));
}

py::object bridge_call(const char* bridge, py::object coroutine, double seconds) {
  py::dict keywords;
  keywords["_timeout"] = seconds;
  return glue::call_with_keywords(glue::get_attribute(g_mossun.get(), bridge), py::make_tuple(std::move(coroutine)),
                                  keywords);
}

class GuardHold {
 public:
  GuardHold(Switches& switches, std::optional<Guard> guard) : switches_(switches), guard_(guard) {}
  bool enter() {
    if (guard_ && !switches_.try_enter(*guard_)) return false;
    entered_ = true;
    return true;
  }
  ~GuardHold() {
    if (entered_ && guard_) switches_.leave(*guard_);
  }

 private:
  Switches& switches_;
  std::optional<Guard> guard_;
  bool entered_ = false;
};

bool is_cancellation(py::error_already_set& error) {
  return error.matches(glue::get_attribute(g_asyncio.get(), "CancelledError"));
}

glue::Coro awaiting(py::object self, Operation operation, CoroFactory make, py::tuple arguments) {
  log_entry(operation);
  const std::shared_ptr<Switches> switches = state_of(self.ptr()).switches;
  GuardHold hold(*switches, operation.guard);
  if (!hold.enter()) co_return operation.refusal;
  py::object result;
  try {
    result = co_await bridge_call("async_call", make(self, arguments).to_python(), operation.bridge_seconds);
  } catch (py::error_already_set& error) {
    if (is_cancellation(error)) {
      // The caller gave up; the operation may still complete on the SDK loop.
      sdklog::error(kTag, operation.name + " cancelled by its caller: " + mac_text(self.ptr()));
    } else if (!operation.failure_line.empty()) {
      sdklog::exception(kTag, operation.failure_line);
    }
    throw;
  }
  if (result.is_none()) log_no_result(self.ptr(), operation);
  co_return result;
}

py::object run_blocking(PyObject* self, Operation operation, CoroFactory make, py::tuple arguments) {
  log_entry(operation);
  GuardHold hold(switches_of(self), operation.guard);
  if (!hold.enter()) return operation.refusal;
  py::object result;
  try {
    result = bridge_call("sync_call", make(py::reinterpret_borrow<py::object>(self), arguments).to_python(),
                         operation.bridge_seconds);
  } catch (py::error_already_set&) {
    if (!operation.failure_line.empty()) sdklog::exception(kTag, operation.failure_line);
    throw;
  }
  if (result.is_none()) log_no_result(self, operation);
  return result;
}

py::object run_awaiting(PyObject* self, Operation operation, CoroFactory make, py::tuple arguments) {
  std::string name = "Ombrel." + operation.name;
  return awaiting(py::reinterpret_borrow<py::object>(self), std::move(operation), make, std::move(arguments))
      .named(std::move(name))
      .to_python();
}

std::string public_name(const char* operation, bool awaitable) {
  if (!awaitable) return operation;
  std::string name = std::string("async") + operation;
  name[5] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[5])));
  return name;
}

}  // namespace

Operation plain_operation(PyObject* self, const char* operation, bool awaitable, double bridge_seconds) {
  Operation made;
  made.name = public_name(operation, awaitable);
  made.entry_line = made.name + " called: " + mac_text(self);
  made.refusal = py::none();
  made.bridge_seconds = bridge_seconds;
  return made;
}

py::object run_operation(PyObject* self, bool awaitable, Operation operation, CoroFactory make, py::tuple arguments) {
  return awaitable ? run_awaiting(self, std::move(operation), make, std::move(arguments))
                   : run_blocking(self, std::move(operation), make, std::move(arguments));
}

}  // namespace sensor::ombrel
