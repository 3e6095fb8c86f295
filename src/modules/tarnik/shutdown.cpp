// The worker's shutdown after its main loop has closed: the loop threads, the
// last messages, the host stack's transports, the recordings, the log writers
// and the ends of its lanes, each step guarded and bounded by the shutdown's
// time limit.
#include "core/worker/shutdown_budget.hpp"
#include "host.hpp"
#include "loop_threads.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/host_calls.hpp"
#include "steps.hpp"
#include "worker_access.hpp"
#include "worker_run.hpp"

namespace sensor::tarnik {

namespace {

using core::worker::ShutdownStep;

py::list snapshot_keys(py::handle map) {
  PyObject* keys = PySequence_List(map.ptr());
  if (keys == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(keys);
}

void stop_loop_threads(WorkerRun& run) {
  StoppedThreads stopped;
  release_zentor_loop(run.worker, stopped);
  for (const py::handle mac : snapshot_keys(run.worker.attr("_event_loops"))) {
    release_device_loops(run.worker, mac, stopped);
  }
  join_threads(stopped, setting("LOOP_JOIN_TIMEOUT"), run.allowance(ShutdownStep::LoopJoins, "LOOP_JOIN_TIMEOUT"));
}

// Each transport's close() at most TRANSPORT_CLOSE_TIMEOUT, all at once on a
// loop of their own; failures pass silently. Each close takes its transport
// out of the registry: the closes go over a snapshot, and the registry is
// emptied afterwards all the same.
void close_transports(WorkerRun& run) {
  const py::object adapter = loaded_module("sensor.ziziv_bumble");
  if (adapter.is_none()) return;  // no transport was ever opened
  const py::object registry = adapter.attr("transports");
  const py::list open = py::reinterpret_steal<py::list>(PySequence_List(values_of(registry).ptr()));
  if (!open) throw py::error_already_set();
  if (open.size() > 0) {
    const py::object loop = glue::call(host().new_event_loop);
    py::set closes;
    const double each = setting("TRANSPORT_CLOSE_TIMEOUT");
    for (const py::handle transport : open) {
      glue::try_step([&] {
        closes.add(glue::create_task(loop, glue::call(host().wait_for, glue::close_object(transport), each)));
      });
    }
    if (closes.size() > 0) {
      py::dict limit;
      limit["timeout"] = run.allowance(ShutdownStep::TransportClose, "TRANSPORT_CLOSE_TIMEOUT");
      glue::run_until_complete(loop, glue::call_with_keywords(host().wait, py::make_tuple(closes), limit));
      for (const py::handle task : closes) {
        if (!glue::future_done(task)) {
          glue::cancel(task);
        } else if (!glue::future_cancelled(task)) {
          glue::future_exception(task);  // retrieved: a failure passes silently
        }
      }
    }
    glue::close_object(loop);
  }
  glue::call_method(registry, "clear");
}

// The recordings' exit hook does not run after os._exit: they are closed here.
void close_recordings() {
  const py::object zentor = loaded_module("sensor.zentor");
  if (!zentor.is_none()) glue::call(zentor.attr("close_all_recordings"));
}

// The flush wrote what it could: the result lane and the records pipe hold
// nothing that another thread still has to write. The command lane stays open
// while its reader may still look at it.
void close_queues(WorkerRun& run) {
  for (const char* name : {"data_queue", "result_queue"}) {
    shutdown_step([&] { glue::close_object(run.worker.attr(name)); });
  }
}

}  // namespace

void tear_down(WorkerRun& run) {
  shutdown_step([&] { stop_loop_threads(run); });
  if (run.outbound) {
    shutdown_step([&] {
      run.outbound->finish(run.allowance(ShutdownStep::PublisherDrain, "PUBLISHER_STOP_TIMEOUT"));
      run.outbound->flush(run.allowance(ShutdownStep::Flush, "FLUSH_TIMEOUT"));
    });
  }
  if (run.intake) shutdown_step([&] { run.intake->close(0.0); });
  shutdown_step([&] { close_transports(run); });
  shutdown_step([&] { close_recordings(); });
  shutdown_step([&] { glue::call(host().ketril.attr("stop")); });
  shutdown_step([&] { close_queues(run); });
}

}  // namespace sensor::tarnik
