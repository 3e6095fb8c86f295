/*
 * Turns scan commands into tasks of the shared loop and ends them on a stop. start_scan_task and
 * stop_scan_tasks both post their work with call_soon_threadsafe, so each reaches the shared loop
 * in command order. There, launch creates the task under a ticket from the scan book, and the
 * task's done callback hands that ticket back. read_scan_id reads the id that both use.
 */
#include "scan_tasks.hpp"

#include <string>
#include <vector>

#include "core/worker/command_answers.hpp"
#include "host.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/guarded_step.hpp"
#include "pyglue/host_calls.hpp"
#include "pyglue/sdk_log.hpp"
#include "scanning.hpp"
#include "sensor_book.hpp"
#include "steps.hpp"
#include "worker_access.hpp"

namespace sensor::tarnik {

namespace {

// On the shared loop: the scan's task, in the book until it ends.
void launch(const py::object& worker, const py::object& loop, bool once, std::int64_t period_ms, const ScanId& id) {
  scan_tasks(worker).begin(once, id.number, [&](ScanTasks::Ticket ticket) {
    const py::object coroutine = scan_coroutine(worker, once, period_ms, id.value, ticket);
    py::object task;
    // Should the task not be made, the coroutine is closed before the error goes on, so it is not
    // left unawaited.
    try {
      task = glue::create_task(loop, coroutine);
    } catch (py::error_already_set&) {
      glue::close_object(coroutine);
      throw;
    }
    // This runs however the task ends, by result, failure or cancel, so the book does not keep an
    // ended scan.
    glue::add_done_callback(task, py::cpp_function([worker, ticket](py::handle) { scan_tasks(worker).end(ticket); }));
    return task;
  });
}

}  // namespace

ScanId read_scan_id(const py::object& command) {
  ScanId id;
  const py::object value = map_get(command, "scan_id");
  id.given = !value.is_none();
  // A bool or any other non-int leaves value None and number empty, though `given` is already true
  // for it.
  if (!PyLong_CheckExact(value.ptr())) return id;
  id.value = value;
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
  // An int past 64 bits, such as 2**70, keeps its value for the messages but gets no number.
  if (overflow == 0) id.number = number;
  return id;
}

void start_scan_task(py::handle worker, const py::object& loop, bool once, std::int64_t period_ms, const ScanId& id) {
  const py::object owner = py::reinterpret_borrow<py::object>(worker);
  const std::string failure =
      core::worker::dispatch_log(core::worker::DispatchEvent::Failed, once ? "scan_once" : "start_scan");
  // In command order, as the stops are, so a later stop finds the task.
  glue::call_soon_threadsafe(loop, py::cpp_function([owner, loop, once, period_ms, id, failure] {
                               glue::guarded_step(kTag, failure, [&] { launch(owner, loop, once, period_ms, id); });
                             }));
}

void stop_scan_tasks(py::handle worker, const ScanId& id) {
  if (id.given && !id.number) return;  // it names no scan of ours
  const py::object loop = worker.attr("_zentor_event_loop");
  if (loop.is_none()) return;  // no scan has run
  const py::object owner = py::reinterpret_borrow<py::object>(worker);
  py::cpp_function stop([owner, number = id.number] {
    guarded_step([&] {
      const std::vector<py::object> tasks = scan_tasks(owner).stop(number);
      if (tasks.empty()) return;
      sdklog::info(kTag, "Stopping " + std::to_string(tasks.size()) + " scan(s) whose caller has gone");
      for (const py::object& task : tasks) glue::cancel(task);
    });
  });
  try {
    glue::call_soon_threadsafe(loop, stop);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_RuntimeError)) throw;  // the shared loop has closed: nothing runs on it
  }
}

}  // namespace sensor::tarnik
