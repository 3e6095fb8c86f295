// The shutdown, once per process: the connected sensors released all at once
// within a bound, then the scan chain, the device-found pool, the proxy, the
// SDK loop and the log writers, each step guarded so that one failure never
// keeps the rest from running. Ctrl-C in a step skips none of the others: they
// run hurried (the worker ended by force at once) and the interrupt reaches
// the caller once they have. A wait on the worker that passes a second says
// so, once. It never runs on a thread that its own steps stop or join; an exit
// hook runs it, bounded, for an application that never asked, before the SDK's
// own loops stop, and starts no thread then; with a shutdown already under way
// on another thread, the exit waits for that one, and Ctrl-C hurries it. A
// forked child's SDK counts as terminated from the fork on.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "controller.hpp"
#include "core/proxy/worker_end.hpp"
#include "host.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/exit_hook.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/guarded_step.hpp"
#include "pyglue/interruptible_wait.hpp"
#include "pyglue/sdk_log.hpp"
#include "pyglue/shutdown_waits.hpp"
#include "pyglue/stdlib_private.hpp"

namespace sensor::pravenor {

namespace {

namespace controller = core::controller;

controller::ShutdownOnce g_shutdown;

// Each step guarded: a failure is logged and the next step runs. Ctrl-C is
// kept for the caller to raise once every step has run, and hurries the rest.
void run_guarded(std::vector<controller::ShutdownStep> steps, glue::Interruptions& interrupts) {
  for (controller::ShutdownStep& step : steps) {
    step.run = [&interrupts, run = std::move(step.run)] {
      if (!interrupts.run(run)) glue::hurry_shutdown();
    };
  }
  controller::run_steps(steps,
                        [](const std::string& name) { sdklog::exception(kTag, "terminate: " + name + " failed"); });
}

// What a release that waits on the worker says past a second: `sensors` to
// release within what is left of `budget`, then the worker's end.
std::string release_notice(std::size_t sensors, const controller::ReleaseBudget& budget) {
  return core::proxy::worker_wait_notice(
      sensors, budget.left_seconds(std::chrono::steady_clock::now()) + core::proxy::WorkerEnd::kLongestSeconds);
}

bool is_thread(const py::object& current, const py::object& thread) { return !thread.is_none() && current.is(thread); }

controller::Caller caller_of(const Session& session) {
  const py::object current = glue::call_method(g_threading.get(), "current_thread");
  if (is_thread(current, glue::get_attribute(session.proxy, "_result_thread")) ||
      is_thread(current, glue::get_attribute(session.proxy, "_cmd_thread"))) {
    return controller::Caller::ProxyThread;
  }
  const py::handle mossun = g_mossun.get();
  const py::object sdk_loop = glue::get_attribute(mossun, "_runloop");
  if (glue::truth(glue::get_attribute(mossun, "_needCloseRunloop")) &&
      is_thread(current, glue::get_attribute(mossun, "_event_thread"))) {
    return controller::Caller::PrivateLoopThread;
  }
  const py::object running = glue::stdlib_private::running_loop_or_none();
  if (!running.is_none() && running.is(sdk_loop)) return controller::Caller::AdoptedLoopThread;
  return controller::Caller::Application;
}

// Whoever runs the process's shutdown marks it finished, however its steps end, for the exit that waits for it.
struct Finishing {
  bool handed_on = false;
  ~Finishing() {
    if (!handed_on) g_shutdown.finish();
  }
};

void shut_down(PyObject* self, std::chrono::nanoseconds release_bound, glue::Interruptions& interrupts) {
  const std::shared_ptr<Session> session = session_of(self);
  end_session(*session, release_bound, interrupts);
  run_guarded(
      {
          {"stopping the SDK loop",
           [] {
             // At exit the loop stops in its own phase, once the application's threads are done with it:
             // stopped now, their next call would have to make a new one, which the host no longer allows.
             if (!glue::exit_begun()) glue::call_method(g_mossun.get(), "Terminate");
           }},
          {"stopping the log writers", [] { glue::call_method(g_ketril.get(), "stop"); }},
      },
      interrupts);
}

py::object start_daemon_thread(const char* name, py::handle target) {
  py::dict keywords;
  keywords["target"] = target;
  keywords["name"] = name;
  keywords["daemon"] = true;
  py::object thread = glue::call_with_keywords(glue::get_attribute(g_threading.get(), "Thread"), py::tuple(), keywords);
  glue::call_method(thread, "start");
  return thread;
}

// A sensor's release: the stream stopped and the link closed through the
// proxy's blocking path, which needs no event loop (the caller may be the very
// loop the SDK adopted), each command waiting up to `command_seconds`.
void send_release(const py::object& profile, double command_seconds) {
  glue::guarded_step(kTag, "Error releasing a sensor", [&] {
    const bool streaming = glue::truth(glue::get_attribute(profile, "isDataTransfering")) &&
                           glue::truth(glue::get_attribute(profile, "hasInited"));
    for (const std::string_view type : controller::release_commands(streaming)) {
      py::dict command;
      command["type"] = py::str(type.data(), type.size());
      glue::call_method(profile, "_send_cmd_sync", command, command_seconds);
    }
  });
}

// One sensor's release, on a thread of its own; then the profile lets go of its
// pools. With the worker's Disconnected routed ahead of the reply, the
// profile's own release finds nothing left to disconnect.
void release_one(const py::object& profile) {
  send_release(profile, controller::ReleaseBudget::kCommandSeconds);
  glue::call_method(profile, "_destroy");
}

// Not after Ctrl-C, which asked for it.
void warn_unreleased(const controller::ReleaseBudget& budget) {
  if (glue::shutdown_hurried()) return;
  if (const auto report = budget.report()) sdklog::notice(kTag, *report);
}

// At exit the host starts no thread: the sensors are released one after the
// other on this one, each within what is left of `bound`. Those left over, and
// a profile that still holds its link (its own disconnect would wait again),
// are left to the worker's end.
void release_in_turn(const std::vector<py::object>& profiles, std::chrono::nanoseconds bound) {
  controller::ReleaseBudget budget(bound, std::chrono::steady_clock::now());
  std::size_t next = 0;  // the sensor being released
  const glue::SlowWait wait(kTag, core::proxy::kSlowWaitNoticeAfter,
                            [&] { return release_notice(profiles.size() - next, budget); });
  for (; next < profiles.size(); ++next) {
    const py::object& profile = profiles[next];
    const std::optional<double> seconds = budget.command_seconds(std::chrono::steady_clock::now());
    if (!seconds || glue::shutdown_hurried()) continue;
    send_release(profile, *seconds);
    if (is_linked(profile)) {
      budget.not_released();
    } else {
      glue::call_method(profile, "_destroy");
    }
  }
  warn_unreleased(budget);
}

// At exit, with terminate under way on another thread: that shutdown ends the
// worker, which the exit would wait for anyway, so it is waited for here. As
// the exit's own shutdown would be, it is given kExitReleaseBound, then
// hurried; Ctrl-C hurries it at once.
void wait_for_shutdown_under_way() {
  using Clock = std::chrono::steady_clock;
  // Until it has finished or `bound` from `start` has passed; Ctrl-C hurries it, and the wait goes on.
  const auto finished_within = [](Clock::time_point start, std::chrono::nanoseconds bound) {
    for (;;) {
      try {
        return glue::retry_in_slices(controller::remaining(start, bound, Clock::now()),
                                     [](std::chrono::nanoseconds slice) {
                                       return glue::without_gil([&] { return g_shutdown.wait_finished_for(slice); });
                                     });
      } catch (py::error_already_set& error) {
        if (!glue::is_interrupt(error)) throw;
        glue::hurry_shutdown();
      }
    }
  };
  if (finished_within(Clock::now(), controller::kExitReleaseBound)) return;
  glue::hurry_shutdown();
  finished_within(Clock::now(), controller::kHurriedShutdownBound);
}

// The process's exit: the shutdown of an application that never terminated, or the end of one under way.
struct ExitShutdown final : glue::ExitCloser {
  explicit ExitShutdown(PyObject* controller) : controller(controller) {}
  PyObject* controller;  // the process's controller, which lives as long as the process
  void close_at_exit() override {
    if (!terminate(controller, controller::kExitReleaseBound)) wait_for_shutdown_under_way();
  }
};

}  // namespace

bool terminated() { return g_shutdown.claimed(); }

void release_connected(const Session& session, std::chrono::nanoseconds bound) {
  const std::vector<py::object> profiles = connected_profiles(session);
  if (profiles.empty()) return;
  if (glue::exit_begun()) return release_in_turn(profiles, bound);
  std::vector<py::object> releases;
  for (const py::object& profile : profiles) {
    releases.push_back(start_daemon_thread("Pravenor release", py::cpp_function([profile] { release_one(profile); })));
  }
  controller::ReleaseBudget budget(bound, std::chrono::steady_clock::now());
  const glue::SlowWait wait(kTag, core::proxy::kSlowWaitNoticeAfter,
                            [&] { return release_notice(profiles.size(), budget); });
  for (const py::object& release : releases) {
    glue::join_within(release, budget.left_seconds(std::chrono::steady_clock::now()), glue::HurryCuts::Yes);
    if (glue::truth(glue::call_method(release, "is_alive"))) budget.not_released();
  }
  warn_unreleased(budget);
}

void end_session(Session& session, std::chrono::nanoseconds release_bound, glue::Interruptions& interrupts) {
  session.replay_watch.end();   // a replay's records stop coming with the worker
  session.scans.worker_gone();  // nothing answers a scan now
  const glue::ShutdownNotices notices;
  run_guarded(
      {
          {"releasing the sensors", [&] { release_connected(session, release_bound); }},
          {"stopping the scan", [&] { session.chain.stop(); }},
          {"shutting the callback pool", [&] { session.found_callbacks->shutdown(); }},
          {"stopping the worker",
           [&] {
             if (session.proxy_started.exchange(false)) glue::call_method(session.proxy, "stop");
           }},
      },
      interrupts);
}

bool terminate(PyObject* self, std::chrono::nanoseconds release_bound) {
  if (!g_shutdown.claim()) return false;
  Finishing finishing;
  glue::Interruptions interrupts;
  const std::shared_ptr<Session> session = session_of(self);
  controller::Caller caller = controller::Caller::Application;
  run_guarded(
      {
          {"writing its call", [] { sdklog::controller(kTag, "terminate called"); }},
          {"raising the termination flag", [] { glue::call(g_setattr.get(), g_mossun.get(), "_terminated", true); }},
          {"finding the calling thread", [&] { caller = caller_of(*session); }},
      },
      interrupts);
  // At exit the host starts no thread: here, where the proxy's stop skips joining its own thread.
  if (controller::where_to_shut_down(caller) == controller::Where::Here || glue::exit_begun()) {
    shut_down(self, release_bound, interrupts);
    interrupts.raise_kept();
    return true;
  }
  // Its own steps would join this thread (never the main one, which alone gets Ctrl-C): a helper runs them, and
  // this thread goes back to its work.
  const py::object controller_object = py::reinterpret_borrow<py::object>(self);
  try {
    start_daemon_thread("Pravenor terminate", py::cpp_function([controller_object, release_bound] {
                          const Finishing finishing;
                          glue::Interruptions helper_interrupts;
                          shut_down(controller_object.ptr(), release_bound, helper_interrupts);
                        }));
    finishing.handed_on = true;
  } catch (py::error_already_set& error) {
    // No thread to be had (the host is shutting down): here, where the proxy's stop skips joining its own thread.
    glue::log_or_rethrow(error, kTag, "terminate: no helper thread, shutting down on the calling thread");
    shut_down(self, release_bound, interrupts);
  }
  interrupts.raise_kept();
  return true;
}

namespace {

// A hook of os.register_at_fork, in the child. The child has no worker of its
// own and the parent's is not its to use: its SDK is over from the start, and
// every call answers at once as after terminate.
void end_in_forked_child() {
  g_shutdown.claim();
  g_shutdown.finish();
  try {
    glue::call(g_setattr.get(), g_mossun.get(), "_terminated", true);
  } catch (py::error_already_set& error) {
    error.discard_as_unraisable("sensor.pravenor in a forked child");
  }
}

}  // namespace

void end_in_forked_children() {
  py::dict hooks;
  hooks["after_in_child"] = py::cpp_function(&end_in_forked_child);
  glue::call_with_keywords(glue::import_module("os").attr("register_at_fork"), py::tuple(), hooks);
}

void add_exit_hook(PyObject* self, Session& session) {
  // Registered after the session's proxy, so that it runs first: its release needs that proxy.
  session.exit_shutdown = std::make_shared<ExitShutdown>(self);
  glue::register_exit_closer(session.exit_shutdown);
}

py::object method_terminate(PyObject* self) {
  terminate(self, controller::kReleaseBound);
  return py::none();
}

}  // namespace sensor::pravenor
