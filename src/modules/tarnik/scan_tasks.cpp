#include "scan_tasks.hpp"

#include <optional>
#include <string>
#include <vector>

#include "host.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/host_calls.hpp"
#include "pyglue/sdk_log.hpp"
#include "scanning.hpp"
#include "sensor_book.hpp"
#include "steps.hpp"
#include "worker_access.hpp"

namespace sensor::tarnik {

namespace {

using core::worker::ScanBook;

constexpr const char* kTasks = "_scan_tasks";

// The id as the book matches it; none for one that is no int64.
std::optional<std::int64_t> id_number(const py::object& scan_id) {
  if (!PyLong_CheckExact(scan_id.ptr())) return std::nullopt;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(scan_id.ptr(), &overflow);
  if (overflow != 0 || (value == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  return value;
}

// On the shared loop: the scan's task, kept until it ends, when the book forgets it too.
void launch(const py::object& worker, ScanBook::Ticket ticket, const py::object& loop, const py::object& coroutine) {
  const py::int_ key(ticket);
  py::object task;
  try {
    task = glue::create_task(loop, coroutine);
  } catch (py::error_already_set&) {
    glue::close_object(coroutine);
    sensor_book(worker).scans.end(ticket);
    throw;
  }
  map_of(worker, kTasks)[key] = task;
  glue::add_done_callback(task, py::cpp_function([worker, ticket, key](py::handle) {
                            map_pop(map_of(worker, kTasks), key);
                            sensor_book(worker).scans.end(ticket);
                          }));
}

}  // namespace

py::object scan_id_field(const py::object& command) {
  const py::object value = map_get(command, "scan_id");
  return PyLong_CheckExact(value.ptr()) ? value : py::object(py::none());
}

void start_scan_task(py::handle worker, const py::object& loop, bool once, std::int64_t period_ms,
                     const py::object& scan_id) {
  const py::object owner = py::reinterpret_borrow<py::object>(worker);
  ScanBook& book = sensor_book(worker).scans;
  const ScanBook::Ticket ticket = book.begin(once, id_number(scan_id));
  py::object coroutine;
  try {
    coroutine = scan_coroutine(worker, once, period_ms, scan_id, ticket);
    // Launched in command order on the shared loop, so a later stop finds the task.
    glue::call_soon_threadsafe(loop, py::cpp_function([owner, ticket, loop, coroutine] {
                                 guarded_step([&] { launch(owner, ticket, loop, coroutine); });
                               }));
  } catch (py::error_already_set&) {
    if (coroutine) glue::close_object(coroutine);
    book.end(ticket);
    throw;
  }
}

void stop_scan_tasks(py::handle worker, const py::object& command) {
  const py::object scan_id = map_get(command, "scan_id");
  const std::optional<std::int64_t> id = id_number(scan_id);
  if (!scan_id.is_none() && !id) return;  // it names no scan of ours
  const std::vector<ScanBook::Ticket> tickets = sensor_book(worker).scans.stop(id);
  const py::object loop = worker.attr("_zentor_event_loop");
  if (tickets.empty() || loop.is_none()) return;
  sdklog::info(kTag, "Stopping " + std::to_string(tickets.size()) + " scan(s) whose caller has gone");
  const py::object owner = py::reinterpret_borrow<py::object>(worker);
  py::cpp_function cancel([owner, tickets] {
    const py::dict tasks = map_of(owner, kTasks);
    for (const ScanBook::Ticket ticket : tickets) {
      const py::object task = map_get(tasks, py::int_(ticket));
      if (!task.is_none()) glue::cancel(task);
    }
  });
  try {
    glue::call_soon_threadsafe(loop, cancel);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_RuntimeError)) throw;  // the shared loop has closed: nothing runs on it
  }
}

py::object stopped_scans_ended(py::handle worker, const py::object& claimed_spec) {
  if (worker.attr("_ble_backend").is_none() || !claimed_spec.is_none()) return py::none();
  const py::dict tasks = map_of(worker, kTasks);
  py::list stopping;
  for (const ScanBook::Ticket ticket : sensor_book(worker).scans.stopping()) {
    const py::object task = map_get(tasks, py::int_(ticket));
    if (!task.is_none()) stopping.append(task);
  }
  if (stopping.empty()) return py::none();
  return ended_within(stopping, setting("SCAN_STOP_TIMEOUT"));
}

py::object ended_within(py::handle futures, double seconds) {
  py::dict limit;
  limit["timeout"] = seconds;
  return glue::call_with_keywords(host().wait, py::make_tuple(futures), limit);
}

}  // namespace sensor::tarnik
