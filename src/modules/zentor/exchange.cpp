#include "exchange.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/seconds_text.hpp"
#include "core/device_link/failure_text.hpp"
#include "errors.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/imported.hpp"
#include "pyglue/stdlib_private.hpp"

namespace sensor::zentor {

namespace {

constinit glue::Imported g_asyncio{"asyncio"};

py::handle asyncio() { return g_asyncio.get(); }

py::object command_lock(ZentorState& state) {
  if (state.command_lock.is_none() || !state.command_lock) state.command_lock = glue::call(asyncio().attr("Lock"));
  return state.command_lock;
}

// How soon a caller on another loop notices that the shared loop stopped.
constexpr double kSharedLoopCheckPeriod = 0.25;

double loop_time(const py::object& loop) { return glue::call_method(loop, "time").cast<double>(); }

// A failed write as one line: an ATT error by its code and name, whichever stack raised it
// (the host stack's own text is a coloured dump over several lines).
std::string write_failure_text(py::error_already_set& error) {
  const py::object builtins = glue::import_module("builtins");
  const py::object value = error.value();
  const py::object code = glue::attribute_or_none(value, "error_code");
  const py::object space = glue::attribute_or_none(value, "error_namespace");
  if (PyLong_Check(code.ptr()) && !PyBool_Check(code.ptr()) && space.equal(py::str("att"))) {
    const py::object name = glue::attribute_or_none(value, "error_name");
    return core::device_link::att_error_text(code.cast<long>(),
                                             PyUnicode_Check(name.ptr()) ? name.cast<std::string>() : std::string());
  }
  return core::device_link::one_line(glue::call(builtins.attr("str"), value).cast<std::string>());
}

// `taken` receives the command's ticket, so that a caller whose shared loop stopped can end it.
glue::Coro exchange(StatePtr held, dp::Op op, Encoder encode, std::shared_ptr<std::atomic<std::uint64_t>> taken) {
  ZentorState& state = *held;
  const py::object lock = command_lock(state);
  co_await glue::call_method(lock, "acquire");
  std::optional<std::uint64_t> ticket;
  py::object reply;
  try {
    if (!state.link.up()) {
      state.note_failure();
      glue::raise_error(error_class(ErrorKind::Link), "not connected");
    }
    // The future's id is the command's ticket; from here every way out but a reply forgets it.
    glue::LoopHub::PendingFuture pending = state.hub->create_future();
    ticket = pending.id;
    const std::optional<std::uint8_t> seq = state.channel.begin(op, pending.id);
    if (!seq) glue::raise_error(error_class(ErrorKind::Base), dp::op_name(op) + " found another command outstanding");
    taken->store(pending.id);
    const dp::Request request = encode(*seq);
    const auto bytes = request.bytes();

    // The time-out counts from the write.
    const double timeout = module_seconds("COMMAND_TIMEOUT");
    const double deadline = loop_time(state.zentor_loop) + timeout;
    std::optional<std::string> write_failure;
    try {
      co_await bounded(glue::call_method(state.client, "write_gatt_char", state.cmd_char,
                                         py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                         py::bool_(state.write_with_response)),
                       timeout, dp::op_name(op));
    } catch (py::error_already_set& error) {
      // The caller's cancellation is no failure of the sensor; one the stack made itself is.
      if (!error.matches(PyExc_Exception) && !cancelled_by_the_stack(error)) throw;
      state.note_failure();
      if (error.matches(error_class(ErrorKind::Timeout))) throw;
      write_failure = write_failure_text(error);
    }
    // A link that ended under the write failed the command already, with its reason, which the reply gives.
    const bool failed_by_the_end = write_failure && !state.link.up() && !state.channel.abandon(pending.id);
    if (write_failure && !failed_by_the_end) {
      glue::raise_error(error_class(ErrorKind::Link), dp::op_name(op) + " write failed: " + *write_failure);
    }
    try {
      reply = co_await bounded(pending.future, std::max(0.0, deadline - loop_time(state.zentor_loop)), dp::op_name(op),
                               timeout);
    } catch (py::error_already_set& error) {
      if (error.matches(PyExc_Exception)) state.note_failure();
      // The sensor did answer, but nothing it sent passed the checks: that, not its silence, failed the command.
      if (error.matches(error_class(ErrorKind::Timeout))) {
        if (const auto rejected = state.channel.rejected(pending.id); rejected && rejected->any()) {
          glue::raise_error(error_class(ErrorKind::Protocol),
                            core::device_link::rejected_answers_text(dp::op_name(op), *rejected, timeout));
        }
      }
      throw;
    }
  } catch (...) {
    if (ticket) {
      state.channel.abandon(*ticket);
      state.hub->forget(*ticket);  // nothing completes it now; the hub would keep it for ever
    }
    glue::call_method(lock, "release");
    throw;
  }
  glue::call_method(lock, "release");
  co_return reply;
}

bool loop_runs(const py::object& loop) {
  return !loop.is_none() && !glue::call_method(loop, "is_closed").cast<bool>() &&
         glue::call_method(loop, "is_running").cast<bool>();
}

// Awaits the work handed to the shared loop for as long as its own bounds
// allow, but only while that loop runs: a loop that stops after taking it
// would leave the caller waiting for ever. A cancelled caller cancels the work.
glue::Coro await_while_running(py::object loop, py::object handed_over, std::function<void()> on_stopped) {
  const py::object awaited = glue::call(asyncio().attr("wrap_future"), handed_over);
  py::dict check_period;
  check_period["timeout"] = kSharedLoopCheckPeriod;
  bool stopped = false;
  try {
    while (!glue::call_method(awaited, "done").cast<bool>()) {
      co_await glue::call_with_keywords(asyncio().attr("wait"), py::make_tuple(py::make_tuple(awaited)), check_period);
      // A result already on its way to this loop arrives at the next turn.
      if (glue::call_method(handed_over, "done").cast<bool>() || loop_runs(loop)) continue;
      stopped = true;
      break;
    }
  } catch (py::error_already_set&) {
    glue::call_method(awaited, "cancel");
    throw;
  }
  if (stopped) {
    // A closed loop can take no cancellation, and would log its refusal.
    if (!glue::call_method(loop, "is_closed").cast<bool>()) glue::call_method(handed_over, "cancel");
    if (on_stopped) on_stopped();
    glue::raise_error(error_class(ErrorKind::Link), "the device's event loop has stopped");
  }
  co_return glue::call_method(awaited, "result");
}

}  // namespace

bool cancelled_by_the_stack(py::error_already_set& error) {
  if (!error.matches(asyncio().attr("CancelledError"))) return false;
  const py::object task = glue::call(asyncio().attr("current_task"));
  return !task.is_none() && glue::call_method(task, "cancelling").cast<int>() == 0;
}

glue::Coro bounded(py::object awaitable, double seconds, std::string what, double limit) {
  py::object result;
  bool timed_out = false;
  try {
    result = co_await glue::call(asyncio().attr("wait_for"), awaitable, seconds);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_TimeoutError)) throw;
    timed_out = true;
  }
  if (timed_out) {
    glue::raise_error(error_class(ErrorKind::Timeout),
                      what + " timed out after " + core::seconds_text(limit < 0 ? seconds : limit) + " s");
  }
  co_return result;
}

py::object on_shared_loop(ZentorState& state, py::object coroutine, std::function<void()> on_stopped) {
  const py::object running = glue::stdlib_private::running_loop_or_none();
  if (running.is(state.zentor_loop)) return coroutine;
  const py::object loop = state.zentor_loop;
  if (!loop_runs(loop)) {
    glue::call_method(coroutine, "close");
    glue::raise_error(error_class(ErrorKind::Link), "the device's event loop is not running");
  }
  py::object handed_over;
  try {
    handed_over = glue::call(asyncio().attr("run_coroutine_threadsafe"), coroutine, loop);
  } catch (py::error_already_set& error) {
    // The loop may close between the check above and the hand-over.
    if (!error.matches(PyExc_RuntimeError) || !glue::call_method(loop, "is_closed").cast<bool>()) throw;
  }
  if (!handed_over) {
    glue::call_method(coroutine, "close");
    glue::raise_error(error_class(ErrorKind::Link), "the device's event loop has stopped");
  }
  return await_while_running(loop, handed_over, std::move(on_stopped)).named("Zentor.on_shared_loop").to_python();
}

py::object command_reply(const StatePtr& state, dp::Op op, Encoder encode) {
  auto taken = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Nothing runs the exchange on a stopped loop, so its command is ended from here.
  auto abandon = [state, taken] {
    if (const std::uint64_t ticket = taken->load()) state->channel.abandon(ticket);
  };
  return on_shared_loop(*state,
                        exchange(state, op, std::move(encode), taken).named("Zentor." + dp::op_name(op)).to_python(),
                        std::move(abandon));
}

dp::Response decode_reply(ZentorState& state, dp::Op op, const py::object& reply) {
  const auto status = reply[py::int_(0)].cast<std::uint8_t>();
  const std::string data = reply[py::int_(1)].cast<std::string>();
  try {
    return dp::decode_response(op, status, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  } catch (const dp::ProtocolError& error) {
    state.note_failure();
    glue::raise_error(error_class(ErrorKind::Protocol), error.what());
  }
}

void raise_status(ZentorState& state, dp::Op op, dp::Status status) {
  state.note_failure();
  glue::raise_error(error_class(ErrorKind::Status),
                    dp::op_name(op) + " failed: " + dp::status_name(static_cast<std::uint8_t>(status)));
}

}  // namespace sensor::zentor
