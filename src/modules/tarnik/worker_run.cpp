/*
 * Drives one run of the worker on its main loop. serve starts the outbound movers and the command
 * reader, dispatches each command map as a held task, and waits on stop_future. It then gives the
 * reader up to one PARENT_CHECK_INTERVAL to deliver what remains before the device cleanups run.
 * request_exit and fail both end that wait, the first with a result and a shutdown budget, the
 * second with a RuntimeError; neither acts once the future is done. allowance reads that budget,
 * so each later shutdown step draws on the one SHUTDOWN_TIMEOUT.
 */
#include "worker_run.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include "host.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/host_calls.hpp"
#include "pyglue/sdk_log.hpp"
#include "sensors.hpp"
#include "steps.hpp"
#include "worker_access.hpp"

namespace sensor::tarnik {

namespace {

using core::worker::ShutdownBudget;
using core::worker::ShutdownStep;

}  // namespace

void WorkerRun::request_exit() {
  // The budget's presence is the stop flag: only the first call acts, so later calls neither
  // restart the clock nor signal again.
  if (budget) return;
  // SHUTDOWN_TIMEOUT seconds become the clock's duration: with 3.5 the budget ends 3.5 s after
  // this call.
  budget.emplace(ShutdownBudget::Clock::now(), std::chrono::duration_cast<ShutdownBudget::Clock::duration>(
                                                   std::chrono::duration<double>(setting("SHUTDOWN_TIMEOUT"))));
  if (outbound) outbound->request_exit();
  if (intake) intake->stop_after_burst();
  // Before serve has created stop_future it is None; serve then sees the budget and resolves the
  // future itself.
  if (!stop_future.is_none() && !glue::future_done(stop_future)) glue::set_result(stop_future, py::none());
}

void WorkerRun::fail(const std::string& text) {
  if (stop_future.is_none() || glue::future_done(stop_future)) return;
  glue::set_exception(stop_future, glue::call(py::handle(PyExc_RuntimeError), text));
}

double WorkerRun::allowance(ShutdownStep step, const char* cap_setting) const {
  const double cap = setting(cap_setting);
  // With no exit requested there is no budget and the cap alone applies; for example
  // LOOP_JOIN_TIMEOUT 2.0 gives 2.0.
  if (!budget) return cap;
  return budget->allowance_seconds(step, cap, ShutdownBudget::Clock::now());
}

void WorkerRun::dispatch(py::object command) {
  if (!PyDict_Check(command.ptr())) {
    // A warning is logged only when note_drop returns a positive count, so not every non-map item
    // produces one.
    if (not_maps.note_drop(core::DropReport::Clock::now()) > 0) {
      sdklog::warning(
          kTag, core::worker::command_drop_text(core::worker::CommandDrop::NotAMap, Py_TYPE(command.ptr())->tp_name));
    }
    return;
  }
  // shared_from_this requires this run to be owned by a shared_ptr; the task keeps the run alive
  // while it works.
  hold(glue::create_task(main_loop, handle_command(shared_from_this(), std::move(command))));
}

void WorkerRun::hold(py::handle future) {
  // The set keeps a strong reference so a pending task is not collected; discard as its done
  // callback drops it when finished.
  held.add(future);
  glue::add_done_callback(future, held.attr("discard"));
}

namespace {

glue::Coro serve(std::shared_ptr<WorkerRun> run) {
  run->main_loop = glue::call(host().get_running_loop);
  run->stop_future = glue::create_future(run->main_loop);
  run->read_all = glue::create_future(run->main_loop);
  run->outbound->set_waitless_thread(std::this_thread::get_id());
  run->outbound->start();
  // The intake's handlers keep only a weak pointer, so a callback arriving after the run is gone
  // does nothing.
  const std::weak_ptr<WorkerRun> weak = run;
  CommandIntake::Handlers handlers;
  handlers.deliver = [weak](py::object command) {
    if (const auto held = weak.lock()) held->dispatch(std::move(command));
  };
  handlers.parent_gone = [weak] {
    sdklog::warning(kTag, "The parent process is gone: shutting down");
    if (const auto held = weak.lock()) held->request_exit();
  };
  handlers.failed = [weak](std::string failure) {
    if (const auto held = weak.lock()) held->fail(failure);
  };
  handlers.finished = [weak] {
    const auto held = weak.lock();
    if (held && !glue::future_done(held->read_all)) glue::set_result(held->read_all, py::none());
  };
  run->intake = CommandIntake::start(run->worker.attr("cmd_queue"), run->main_loop, std::move(handlers));
  // An exit requested before this point found stop_future None; resolving it here keeps the await
  // below from waiting forever.
  if (run->budget) glue::set_result(run->stop_future, py::none());
  co_await run->stop_future;
  // The commands read with "terminate" are dispatched too, and each task takes its first step before the
  // loop goes on; the reader ends within one of its waits.
  py::dict limit;
  limit["timeout"] = setting("PARENT_CHECK_INTERVAL");
  // The reader gets at most one parent-check interval to finish; if it has not, the run goes on to
  // cleanups anyway.
  co_await glue::call_with_keywords(host().wait, py::make_tuple(py::make_tuple(run->read_all)), limit);
  // Yielding once lets the tasks dispatched for the last commands take their first step before the
  // cleanups start.
  co_await glue::call(host().sleep, 0);
  co_await cleanup_all_devices(run);
  co_return py::none();
}

// Each device's cleanup on its own command loop, all at once.
glue::Coro cleanup_devices(std::shared_ptr<WorkerRun> run) {
  // A snapshot of the connected MACs, so the cleanups may change _zentors while this loop's list
  // stays fixed.
  const py::list macs = py::reinterpret_steal<py::list>(PySequence_List(run->worker.attr("_zentors").ptr()));
  if (!macs) throw py::error_already_set();
  py::list waits;
  std::vector<std::string> names;
  for (const py::handle mac : macs) {
    guarded_step([&] {
      const py::object loop = open_command_loop(run->worker, mac);
      // A sensor without an open command loop is skipped and not waited on.
      if (loop.is_none()) return;
      const py::object cleanup = shutdown_cleanup(run->worker, mac);
      const py::object submitted = glue::call(host().run_coroutine_threadsafe, cleanup, loop);
      waits.append(glue::call(host().wrap_future, submitted));
      // names is appended in the same step as waits, so index i in both refers to the same sensor.
      names.push_back(PyUnicode_CheckExact(mac.ptr()) ? mac.cast<std::string>() : std::string("?"));
    });
  }
  // With no cleanup submitted there is nothing to wait for and the budget is not consulted.
  if (names.empty()) co_return py::none();
  const double seconds = run->allowance(ShutdownStep::DeviceCleanups, "CLEANUP_TIMEOUT");
  py::dict limit;
  limit["timeout"] = seconds;
  co_await glue::call_with_keywords(host().wait, py::make_tuple(waits), limit);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const py::object wait = waits[i];
    // A cleanup still running when the allowance ends is cancelled and logged with that allowance,
    // and its result is not read.
    if (!glue::future_done(wait)) {
      glue::cancel(wait);
      sdklog::error(kTag, core::worker::cleanup_overran_text(names[i], seconds));
      continue;
    }
    // Reading the result raises a finished cleanup's exception inside guarded_step, so one failure
    // is handled there and the other sensors are still checked.
    guarded_step([&] { glue::future_result(wait); }, host().cancelled_error);
  }
  co_return py::none();
}

}  // namespace

py::object main_coroutine(const std::shared_ptr<WorkerRun>& run) {
  return serve(run).named("Tarnik._run_main").to_python();
}

py::object cleanup_all_devices(const std::shared_ptr<WorkerRun>& run) {
  return cleanup_devices(run).named("Tarnik._cleanup_all_devices").to_python();
}

}  // namespace sensor::tarnik
