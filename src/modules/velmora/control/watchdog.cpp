#include "modules/velmora/control/watchdog.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "modules/velmora/asyncio_handles.hpp"
#include "modules/velmora/context_fields.hpp"
#include "modules/velmora/context.hpp"
#include "modules/velmora/decoding/context_clear.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/guarded_step.hpp"
#include "pyglue/sdk_log.hpp"

namespace sensor::velmora {

namespace {

namespace rules = core::stream_watchdog;

constexpr double kJoinTimeout = 1.0;

// A context without a device object (a replay's) is never purged: what fills its raw queue waits for room.
void purge_if_stalled(PyObject* self, ContextState& state, std::size_t raw_items, std::size_t concat_bytes) {
  const rules::StallVerdict stall =
      rules::judge_stall(state.clock.now(), state.decoder.last_progress_time(), raw_items);
  if (!stall.stalled) return;
  sdklog::warning(kTag, rules::stall_warning(stall.elapsed, raw_items, concat_bytes));
  if (!stall.purge || field(self, "zentor").is_none()) return;
  sdklog::warning(kTag, rules::purge_warning(raw_items));
  purge_raw_queue(self);
  state.decoder.set_last_progress_time(state.clock.now());
}

std::optional<double> jump_start(ContextState& state) {
  const auto& clock = state.decoder.jump_clock();
  if (!clock.running()) return std::nullopt;
  return clock.started_at();
}

// Submits a restart to the device object's loop; the watchdog never waits for it.
void restart_if_jump_lasts(PyObject* self, ContextState& state) {
  py::object zentor = field(self, "zentor");
  if (zentor.is_none() || state.stream.restarting() || !state.stream.on()) return;
  const std::optional<double> elapsed = rules::lasting_jump(state.clock.now(), jump_start(state));
  if (!elapsed) return;
  const std::string mac = mac_text(self);
  sdklog::warning(kTag, rules::jump_warning(*elapsed, mac));
  glue::run_or_handle(
      [&] {
        py::object loop = zentor.attr("zentor_event_loop");
        py::object restart = glue::call_method(self, "_restart_streaming");
        try {
          glue::call(run_coroutine_threadsafe(), restart, loop);
        } catch (py::error_already_set&) {
          try {
            glue::call_method(restart, "close");  // never to run: no warning that it was never awaited
          } catch (py::error_already_set&) {
          }
          throw;
        }
      },
      [&](py::error_already_set& failure) {
        sdklog::exception(kTag, "Failed to schedule stream restart for " + mac + ": " + error_text(failure));
      });
}

// A device object or client without the attribute counts as link down; an
// attribute that fails to read is an error of the tick.
bool link_up(const py::object& zentor) {
  if (zentor.is_none()) return false;
  py::object client = glue::attribute_or_none(zentor, "client");
  if (client.is_none()) return false;
  py::object connected = glue::attribute_or_none(client, "is_connected");
  return !connected.is_none() && glue::truth(connected);
}

void reconnect_if_link_stays_down(PyObject* self, ContextState& state) {
  py::object callback = field(self, "_on_reconnect_request");
  if (callback.is_none()) return;
  py::object zentor = field(self, "zentor");
  const bool up = link_up(zentor);
  std::optional<double> failed_at;
  if (!up && !zentor.is_none()) {
    py::object time = glue::attribute_or_none(zentor, "last_command_failure_time");
    if (!time.is_none()) failed_at = glue::host_float(time, "last_command_failure_time");
  }
  if (!state.link.observe(up, state.clock.now(), failed_at)) return;
  const std::string mac = mac_text(self);
  sdklog::warning(kTag, "Device disconnected after command failure, scheduling reconnect for " + mac);
  glue::run_or_handle([&] { glue::call(callback); },
                      [&](py::error_already_set& failure) {
                        sdklog::exception(kTag, "Reconnect request failed for " + mac + ": " + error_text(failure));
                      });
}

// One look at the context, with the GIL. Nothing of it runs while the stream
// is off or nothing is queued.
void look(PyObject* self, ContextState& state) {
  const std::size_t raw_items = raw_queue_of(self)->qsize();
  const std::size_t concat_bytes = glue::without_gil([&] { return state.decoder.lock()->buffer().size(); });
  if (!rules::gate_open(state.stream.on(), raw_items)) return;
  purge_if_stalled(self, state, raw_items, concat_bytes);
  restart_if_jump_lasts(self, state);
  reconnect_if_link_stays_down(self, state);
}

// False once the watchdog is to end.
bool tick(ContextState& state) {
  // The context is gone, or going: a subclass's dealloc runs weak-reference
  // callbacks before ours, and a tick that revived the object then would free it twice.
  if (state.object == nullptr || Py_REFCNT(state.object) == 0) return false;
  // A reference for the tick: a callback it makes may drop the last other one.
  py::object owner = py::reinterpret_borrow<py::object>(state.object);
  PyObject* self = owner.ptr();
  if (glue::call_method(field(self, "_watchdog_stop_event"), "is_set").cast<bool>()) return false;
  if (!state.decoder.running().load()) return true;
  try {
    look(self, state);
  } catch (py::error_already_set& failure) {
    sdklog::exception(kTag, "Watchdog error: " + error_text(failure));
  } catch (const std::exception& failure) {
    sdklog::exception(kTag, std::string("Watchdog error: ") + failure.what());
  }
  return true;
}

void watchdog_loop(const std::weak_ptr<ContextState>& weak, std::stop_token stop) {
  for (std::shared_ptr<ContextState> state = weak.lock(); state && state->watchdog_ticks.wait(stop);) {
    if (!glue::host_usable()) return;
    bool going_on = false;
    {
      glue::HeldGil gil;
      try {
        going_on = tick(*state);
      } catch (py::error_already_set& failure) {
        sdklog::exception(kTag, "Watchdog error: " + error_text(failure));
        going_on = true;
      } catch (const std::exception& failure) {
        sdklog::exception(kTag, std::string("Watchdog error: ") + failure.what());
        going_on = true;
      }
    }
    state->watchdog_ticks.tick_done();
    if (!going_on) return;
  }
}

}  // namespace

glue::OwnedThread::Target watchdog_target(const std::shared_ptr<ContextState>& state) {
  return [weak = std::weak_ptr<ContextState>(state)](std::stop_token stop) { watchdog_loop(weak, stop); };
}

void stop_watchdog_thread(PyObject* self) {
  ContextState& state = state_of(self);
  py::object thread = field(self, "_watchdog_thread");
  if (thread.is_none()) return;
  try {
    if (!glue::call_method(thread, "is_alive").cast<bool>()) return;  // an ended thread stays referenced
    glue::call_method(field(self, "_watchdog_stop_event"), "set");
    if (state.watchdog) state.watchdog->close(kJoinTimeout);  // from the watchdog itself: only asked to end
  } catch (py::error_already_set& failure) {
    if (!failure.matches(PyExc_Exception)) throw;
  }
  set_field(self, "_watchdog_thread", py::none());
  glue::release_reference(std::move(thread));  // the last one: threading's weak set runs Python code
}

namespace {

py::object method_stop_watchdog_thread(PyObject* self, glue::Arguments<0>) {
  stop_watchdog_thread(self);
  return py::none();
}

py::object method_watchdog_step(PyObject* self, glue::Arguments<1> arguments) {
  const auto [timeout] = arguments;
  const double seconds = timeout ? glue::host_float(timeout, "timeout") : 5.0;
  if (!(seconds >= 0.0 && seconds <= 3600.0))
    glue::raise_error(PyExc_ValueError, "timeout must lie between 0 and 3600 seconds");
  std::shared_ptr<ContextState> state = *context_of(self).state;
  const bool done =
      glue::without_gil([&] { return state->watchdog_ticks.step(std::chrono::duration<double>(seconds)); });
  return py::bool_(done);
}

}  // namespace

void add_watchdog_methods(std::vector<PyMethodDef>& table) {
  table.push_back(glue::declare_method<&method_stop_watchdog_thread>(
      "_stop_watchdog_thread", "Ends the watchdog thread, waiting at most 1 s for it."));
  table.push_back(glue::declare_method<&method_watchdog_step>(
      "_watchdog_step", {"timeout=5.0"},
      "Test-only hook. The first call switches this context's watchdog to stepped mode for good: from then on it "
      "ticks only when asked, never on its own interval. Runs one tick on the watchdog's thread and waits up to "
      "timeout seconds for it; False when it did not end."));
}

}  // namespace sensor::velmora
