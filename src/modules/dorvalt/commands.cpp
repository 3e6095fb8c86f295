// The command channel: fire-and-forget puts from the caller's thread, and the
// correlated commands, which write a fresh "cmd_id" into the caller's map,
// wait in the waiter table under one deadline, and have a copy put on the
// command lane by "Dorvalt cmd". The result thread completes them.
#include <chrono>
#include <string>
#include <utility>

#include "host.hpp"
#include "proxy.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/forced_unwind.hpp"
#include "pyglue/queue_waits.hpp"
#include "pyglue/sdk_log.hpp"
#include "pyglue/texts.hpp"
#include "pyglue/stdlib_private.hpp"

namespace sensor::dorvalt {

namespace {

using Form = Waiter::Form;
using core::proxy::Unanswered;
using core::proxy::unanswered_text;

py::dict command_map(py::handle cmd) {
  if (!PyDict_Check(cmd.ptr())) glue::raise_incorrect_type("cmd", "dict", cmd);
  return py::reinterpret_borrow<py::dict>(cmd);
}

// "Dorvalt cmd" puts a copy later: the caller's map may change meanwhile.
py::object snapshot(py::handle cmd) {
  if (!PyDict_Check(cmd.ptr())) return py::reinterpret_borrow<py::object>(cmd);
  PyObject* copy = PyDict_Copy(cmd.ptr());
  if (copy == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(copy);
}

double timeout_seconds(py::handle timeout) {
  return core::proxy::command_wait_seconds(timeout ? std::optional(glue::host_float(timeout, "timeout"))
                                                   : std::nullopt);
}

Clock::time_point deadline_after(double seconds) { return core::proxy::deadline_after(Clock::now(), seconds); }

// --- fire-and-forget -----------------------------------------------------------

// A full lane drops the command; the drops are said a few lines per kind, not one per command.
void put_now(PyObject* self, const py::object& command, std::string_view kind) {
  ProxyState& state = state_of(self);
  if (state.life.forked()) {
    sdklog::error(kTag, "Command not sent: the worker belongs to the parent process");
    return;
  }
  try {
    glue::call_method(field(self, "_cmd_queue"), "put", command, false);
  } catch (py::error_already_set& error) {
    if (!error.matches(glue::queue_full_error())) throw;
    if (const auto line = state.dropped_commands.dropped(kind, Clock::now())) sdklog::error(kTag, *line);
    return;
  }
  for (const std::string& line : state.dropped_commands.due(Clock::now())) sdklog::error(kTag, line);
}

py::dict scan_command(const char* type, py::handle period, py::handle scan_id = py::handle()) {
  py::dict command;
  command["type"] = type;
  if (period) command["period"] = period;
  if (scan_id && !scan_id.is_none()) command["scan_id"] = scan_id;
  return command;
}

// --- correlated commands -------------------------------------------------------

struct Prepared {
  std::string id;
  py::object copy;
  std::string type;
};

// The caller's map gets its fresh id; the copy to send carries it too.
Prepared prepare(ProxyState& state, const py::dict& cmd) {
  Prepared prepared{state.ids.next(), py::object(), glue::str_text(item_of(cmd, "type"))};
  cmd["cmd_id"] = py::str(prepared.id);
  prepared.copy = snapshot(cmd);
  return prepared;
}

// Registers the waiter; false (the caller gets {}) when the table takes none.
bool register_waiter(ProxyState& state, const Prepared& prepared, Waiter waiter, Clock::time_point deadline) {
  const Form form = waiter.form;
  auto registered = core::proxy::register_command(state.waiters, prepared.id, std::move(waiter), form, prepared.type,
                                                  deadline, Clock::now());
  for (const Waiter& gone : registered.overdue) settle(gone, nullptr);
  if (registered.line) sdklog::error(kTag, *registered.line);
  return registered.added;
}

// On "Dorvalt cmd": puts the copy, blocking that thread up to 1 s. A command of
// an earlier run, or of a proxy that stopped, is not put.
void put_correlated(std::weak_ptr<ProxyState> weak, std::uint64_t generation, const std::string& id,
                    const std::shared_ptr<OwnedRef>& copy, Form form, const std::string& type) {
  const std::shared_ptr<ProxyState> state = weak.lock();
  if (!state || state->self == nullptr ||
      !core::proxy::put_still_due(generation, state->life.generation(), state->waiters.closed())) {
    return;
  }
  try {
    glue::call_method(field(state->self, "_cmd_queue"), "put", copy->get(), true, core::proxy::kPutSeconds);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    const std::optional<Waiter> waiter = state->waiters.take(id);
    if (!waiter) return;  // already decided
    const auto failure = core::proxy::put_failure(form, error.matches(glue::queue_full_error()), type);
    if (failure.with_traceback) {
      sdklog::exception(kTag, failure.line);
    } else {
      sdklog::error(kTag, failure.line);
    }
    settle(*waiter, nullptr);
  }
}

void post_put(ProxyState& state, const std::shared_ptr<ProxyState>& shared, const Prepared& prepared, Form form) {
  auto copy = std::make_shared<OwnedRef>(prepared.copy);
  const bool posted = state.cmd_hub &&
                      state.cmd_hub->post([weak = std::weak_ptr<ProxyState>(shared), generation = state.run->generation,
                                           id = prepared.id, copy, form, type = prepared.type] {
                        put_correlated(weak, generation, id, copy, form, type);
                      });
  if (posted) return;
  // The command thread is gone: nothing will put it.
  if (const std::optional<Waiter> waiter = state.waiters.take(prepared.id)) settle(*waiter, nullptr);
}

bool running(const ProxyState& state) { return state.life.running() && !state.waiters.closed(); }

py::object empty_map() { return py::dict(); }

py::object outcome(const std::optional<std::shared_ptr<OwnedRef>>& result) {
  return result && *result ? (*result)->get() : empty_map();
}

// The blocking wait of a command already registered and handed to the command thread.
py::object wait_blocking(ProxyState& state, const Prepared& prepared, const std::shared_ptr<SyncSlot>& slot,
                         Clock::time_point deadline, Form form) {
  bool delivered = false;
  try {
    // In slices, so that signal handlers (Ctrl-C) run on the main thread.
    delivered = glue::retry_in_slices(
        core::proxy::time_left(deadline, Clock::now()),
        [&](std::chrono::nanoseconds slice) { return glue::without_gil([&] { return slot->wait_for(slice); }); });
  }
  SENSOR_PASS_FORCED_UNWIND catch (...) {
    state.waiters.take(prepared.id);
    throw;
  }
  switch (core::proxy::wait_end(delivered, state.waiters, prepared.id)) {
    case core::proxy::WaitEnd::Delivered: break;
    case core::proxy::WaitEnd::TimedOut:
      sdklog::error(kTag, unanswered_text(form, Unanswered::TimedOut, prepared.type));
      return empty_map();
    case core::proxy::WaitEnd::Handover: glue::without_gil([&] { slot->wait_for(core::proxy::kHandover); }); break;
  }
  return outcome(slot->take());
}

py::object send_blocking(PyObject* self, const py::dict& cmd, double timeout, Form form) {
  ProxyState& state = state_of(self);
  if (!running(state)) return empty_map();
  const Prepared prepared = prepare(state, cmd);
  const Clock::time_point deadline = deadline_after(timeout);
  auto slot = std::make_shared<SyncSlot>();
  if (!register_waiter(state, prepared, Waiter{Form::Sync, slot, nullptr, 0, prepared.type}, deadline)) {
    return empty_map();
  }
  post_put(state, shared_state_of(self), prepared, form);
  return wait_blocking(state, prepared, slot, deadline, form);
}

// The deadline of an awaiting command, on the caller's loop.
void expire_async(const std::weak_ptr<ProxyState>& weak, const std::string& id) {
  const std::shared_ptr<ProxyState> state = weak.lock();
  if (!state) return;
  if (const std::optional<Waiter> waiter = state->waiters.take(id)) {
    sdklog::error(kTag, unanswered_text(Form::Async, Unanswered::TimedOut, waiter->type));
    settle(*waiter, nullptr);
  }
}

glue::Coro send_awaiting(py::object self, py::dict cmd, double timeout) {
  ProxyState& state = state_of(self.ptr());
  if (!running(state)) co_return empty_map();
  const py::object loop = glue::stdlib_private::running_loop_or_none();
  if (loop.is_none()) co_return send_blocking(self.ptr(), cmd, timeout, Form::Async);  // driven outside a loop

  const std::shared_ptr<ProxyState> shared = shared_state_of(self.ptr());
  const Prepared prepared = prepare(state, cmd);
  const std::shared_ptr<glue::LoopHub> hub = glue::LoopHub::of(loop);
  auto [future_id, future] = hub->create_future();
  if (!register_waiter(state, prepared, Waiter{Form::Async, nullptr, hub, future_id, prepared.type},
                       deadline_after(timeout))) {
    hub->forget(future_id);
    co_return empty_map();
  }
  post_put(state, shared, prepared, Form::Async);
  const py::object timer = glue::call_method(
      loop, "call_later", timeout,
      py::cpp_function([weak = std::weak_ptr<ProxyState>(shared), id = prepared.id] { expire_async(weak, id); }));
  py::object result;
  try {
    result = co_await std::move(future);
  }
  SENSOR_PASS_FORCED_UNWIND catch (...) {
    // Cancelled: the command no longer waits for anything.
    shared->waiters.take(prepared.id);
    glue::call_method(timer, "cancel");
    throw;
  }
  glue::call_method(timer, "cancel");
  co_return result;
}

// The answer's chip type, as a device message of its own to the profile.
void forward_chip_type(PyObject* self, py::handle message) {
  const py::object chip_type = item_of(message, "chip_type");
  const py::object mac = item_of(message, "device_mac");
  const py::object callback = field(self, "on_device_message");
  if (chip_type.is_none() || mac.is_none() || callback.is_none()) return;
  try {
    py::dict chip;
    chip["type"] = "chip_type";
    chip["chip_type"] = chip_type;
    glue::call(callback, mac, chip);
  } catch (py::error_already_set& error) {
    // The waiter is still settled: its caller gets the answer, not a time-out.
    sdklog::exception(kTag, "Error forwarding chip_type");
  }
}

}  // namespace

// --- the pieces every path shares ------------------------------------------------

void settle(const Waiter& waiter, PyObject* result) {
  if (waiter.form == Form::Sync) {
    waiter.slot->deliver(result == nullptr ? nullptr : std::make_shared<OwnedRef>(result));
    return;
  }
  if (result == nullptr) {
    waiter.hub->complete(waiter.future, [] { return empty_map(); });
    return;
  }
  auto held = std::make_shared<OwnedRef>(py::handle(result));
  waiter.hub->complete(waiter.future, [held] { return held->get(); });
}

void handle_command_result(PyObject* self, py::handle message) {
  const std::optional<std::string_view> id = text_view(item_of(message, "cmd_id"));
  if (!id) return;
  const std::optional<Waiter> waiter = state_of(self).waiters.take(*id);
  if (!waiter) return;  // late, or no call of ours: dropped
  // What the answer tells the profile is in place before its caller wakes: a connect that
  // returned True knows its chip type.
  forward_chip_type(self, message);
  settle(*waiter, message.ptr());
}

py::object method_scan_once(PyObject* self, glue::Arguments<2> arguments) {
  const auto [period, scan_id] = arguments;
  put_now(self, scan_command("scan_once", period, scan_id), "scan_once");
  return py::none();
}

py::object method_start_scan(PyObject* self, glue::Arguments<2> arguments) {
  const auto [period, scan_id] = arguments;
  put_now(self, scan_command("start_scan", period, scan_id), "start_scan");
  return py::none();
}

py::object method_stop_scan(PyObject* self, glue::Arguments<1> arguments) {
  const auto [scan_id] = arguments;
  put_now(self, scan_command("stop_scan", py::handle(), scan_id), "stop_scan");
  return py::none();
}

py::object method_send_command(PyObject* self, glue::Arguments<1> arguments) {
  const auto [cmd] = arguments;
  // The lane pickles it at once: the caller may change its map afterwards.
  put_now(self, py::reinterpret_borrow<py::object>(cmd), glue::str_text(item_of(cmd, "type")));
  return py::none();
}

py::object method_send_command_sync(PyObject* self, glue::Arguments<2> arguments) {
  const auto [cmd, timeout] = arguments;
  return send_blocking(self, command_map(cmd), timeout_seconds(timeout), Form::Sync);
}

py::object method_send_command_async(PyObject* self, glue::Arguments<2> arguments) {
  const auto [cmd, timeout] = arguments;
  return send_awaiting(py::reinterpret_borrow<py::object>(self), command_map(cmd), timeout_seconds(timeout))
      .named("Dorvalt.send_command_async")
      .to_python();
}

}  // namespace sensor::dorvalt
