// The proxy's life: its queues, the start of the worker and of its two loop
// threads, and the bounded stop of all of them. After the worker's unexpected
// end, start begins a fresh run with fresh queues on the same loop threads;
// after stop, nothing starts. Starts and stops take turns, so that nobody finds
// one half done.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/proxy/command_wait.hpp"
#include "core/proxy/run_release.hpp"
#include "core/proxy/turns.hpp"
#include "core/proxy/worker_end.hpp"
#include "core/worker/record_batch.hpp"
#include "host.hpp"
#include "proxy.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/forced_unwind.hpp"
#include "pyglue/guarded_step.hpp"
#include "pyglue/sdk_log.hpp"

namespace sensor::dorvalt {

namespace {

py::object spawn_context() { return glue::call_method(g_multiprocessing.get(), "get_context", "spawn"); }

bool is_alive(const py::object& process) { return glue::truth(glue::call_method(process, "is_alive")); }

bool is_current_thread(const py::object& thread) {
  return glue::call_method(g_threading.get(), "current_thread").is(thread);
}

// A started daemon thread named `name` that runs `loop` until the loop is stopped.
py::object start_loop_thread(const py::object& loop, const char* name) {
  py::dict keywords;
  keywords["target"] = glue::get_attribute(g_mossun.get(), "start_loop");
  keywords["args"] = py::make_tuple(loop);
  keywords["name"] = name;
  keywords["daemon"] = true;
  py::object thread = glue::call_with_keywords(glue::get_attribute(g_threading.get(), "Thread"), py::tuple(), keywords);
  glue::call_method(thread, "start");
  return thread;
}

// The intake task, made by the result loop's thread once its loop runs.
void create_intake_task(PyObject* self, const py::object& loop) {
  const std::shared_ptr<Run> run = state_of(self).run;
  if (!run || run->exit.load()) return;  // stopped before its loop ran: a task now would never run
  py::object coroutine = make_intake(self, loop);
  py::object task = glue::call_method(loop, "create_task", coroutine);
  set_field(self, "_consume_task", task);
}

// The intake of the current run, made on the result loop once it gets there.
void schedule_intake(PyObject* self, const py::object& loop) {
  // The callback holds the proxy until it has run: the task then holds it while the intake runs.
  py::object proxy = py::reinterpret_borrow<py::object>(self);
  glue::call_method(loop, "call_soon_threadsafe",
                    py::cpp_function([proxy, loop]() { create_intake_task(proxy.ptr(), loop); }));
}

void start_result_loop(PyObject* self) {
  py::object loop = glue::call_method(g_asyncio.get(), "new_event_loop");
  py::object thread = start_loop_thread(loop, "Dorvalt result");
  set_field(self, "_result_loop", loop);
  set_field(self, "_result_thread", thread);
  schedule_intake(self, loop);
}

void start_cmd_loop(PyObject* self, ProxyState& state) {
  py::object loop = glue::call_method(g_asyncio.get(), "new_event_loop");
  state.cmd_hub = glue::LoopHub::of(loop);
  py::object thread = start_loop_thread(loop, "Dorvalt cmd");
  set_field(self, "_cmd_loop", loop);
  set_field(self, "_cmd_thread", thread);
}

// Stops `loop` (after `task`, if any, has ended on it) and waits up to `seconds`
// for its thread; a loop whose thread has ended is closed.
void stop_loop(const py::object& loop, const py::object& thread, const py::object& task, double seconds) {
  if (loop.is_none()) return;
  glue::guarded_step(kTag, "Unexpected error", [&] {
    if (glue::truth(glue::call_method(loop, "is_closed"))) return;
    py::object stop = glue::get_attribute(loop, "stop");
    if (task.is_none()) {
      glue::call_method(loop, "call_soon_threadsafe", stop);
      return;
    }
    // Cancelled and left to end first: a loop stopped under a pending task would leave it pending for good.
    glue::call_method(loop, "call_soon_threadsafe", py::cpp_function([task, stop]() {
                        if (glue::truth(glue::call_method(task, "done"))) {
                          glue::call(stop);
                          return;
                        }
                        glue::call_method(task, "add_done_callback",
                                          py::cpp_function([stop](py::handle) { glue::call(stop); }));
                        glue::call_method(task, "cancel");
                      }));
  });
  glue::guarded_step(kTag, "Unexpected error", [&] {
    if (thread.is_none() || is_current_thread(thread)) return;
    if (is_alive(thread)) glue::call_method(thread, "join", seconds);
    if (!is_alive(thread)) glue::call_method(loop, "close");
  });
}

void stop_loops(PyObject* self, double seconds) {
  stop_loop(field(self, "_result_loop"), field(self, "_result_thread"), field(self, "_consume_task"), seconds);
  stop_loop(field(self, "_cmd_loop"), field(self, "_cmd_thread"), py::none(), seconds);
}

// Ends the worker: "terminate" while it runs (its put bounded), then the
// bounded steps of core::proxy::WorkerEnd. A dead worker is only reaped.
void end_worker(const py::object& tarnik, const py::object& cmd_queue) {
  using core::proxy::WorkerEnd;
  if (tarnik.is_none()) return;
  bool asked = false;
  glue::guarded_step(kTag, "Unexpected error", [&] {
    if (!is_alive(tarnik)) return;
    py::dict terminate;
    terminate["type"] = "terminate";
    glue::call_method(cmd_queue, "put", terminate, true, WorkerEnd::kTerminatePutSeconds);
    asked = true;
  });
  glue::guarded_step(kTag, "Unexpected error", [&] {
    WorkerEnd end(asked);
    if (end.asked()) glue::call_method(tarnik, "join", WorkerEnd::kJoinSeconds);
    while (const std::optional<WorkerEnd::Step> step = end.next(is_alive(tarnik))) {
      if (!step->warning.empty()) sdklog::warning(kTag, std::string(step->warning));
      if (step->action == WorkerEnd::Action::Terminate) glue::call_method(tarnik, "terminate");
      if (step->action == WorkerEnd::Action::Kill) glue::call_method(tarnik, "kill");
      glue::call_method(tarnik, "join", step->join_seconds);
    }
  });
}

// The run's queues and the worker's process object, once the worker has ended.
void close_queues_and_worker(PyObject* self, const py::object& tarnik) {
  glue::guarded_step(kTag, "Error closing queues", [&] {
    for (const char* name : {"_cmd_queue", "_result_queue", "_data_queue"}) {
      const py::object queue = field(self, name);
      glue::call_method(queue, "close");
      // Nothing at exit may wait for a feeder writing to a worker that is gone.
      glue::call_method(queue, "cancel_join_thread");
    }
  });
  glue::guarded_step(kTag, "Error closing tarnik", [&] {
    if (!tarnik.is_none()) glue::call_method(tarnik, "close");
  });
  set_field(self, "_tarnik", py::none());
}

// The steps of core::proxy::run_release.hpp, in their order.
void release_run(PyObject* self, ProxyState& state, std::span<const core::proxy::RunReleaseStep> steps) {
  using Step = core::proxy::RunReleaseStep;
  const py::object tarnik = field(self, "_tarnik");
  for (const Step step : steps) {
    switch (step) {
      case Step::EndWorker: end_worker(tarnik, field(self, "_cmd_queue")); break;
      case Step::StopLoops: stop_loops(self, core::proxy::kLoopJoinSeconds); break;
      case Step::DropCommandHub: state.cmd_hub.reset(); break;
      case Step::CloseQueues: close_queues_and_worker(self, tarnik); break;
      case Step::ForgetLoops:
        for (const char* name : {"_result_loop", "_result_thread", "_cmd_loop", "_cmd_thread"}) {
          set_field(self, name, py::none());
        }
        break;
      case Step::ForgetIntakeTask: set_field(self, "_consume_task", py::none()); break;
    }
  }
}

bool loop_runs(const py::object& loop, const py::object& thread) {
  return !loop.is_none() && !thread.is_none() && is_alive(thread) && !glue::truth(glue::call_method(loop, "is_closed"));
}

void release_dead_run(PyObject* self, ProxyState& state) {
  const bool result_loop_runs = loop_runs(field(self, "_result_loop"), field(self, "_result_thread"));
  const bool command_loop_runs = result_loop_runs && loop_runs(field(self, "_cmd_loop"), field(self, "_cmd_thread"));
  release_run(self, state, core::proxy::dead_run_release_steps(result_loop_runs, command_loop_runs));
}

// One start or stop at a time, waited for without the GIL: the holder calls
// Python code, and nobody waits for the turn while holding the GIL.
constexpr auto kTurnWait = [](auto&& take) { return glue::without_gil(take); };

// The parent's copies of the write ends of the worker's two queues: with them
// closed, a pipe whose worker has died reads as ended, so a message that the
// worker was killed in the middle of writing can never hold a read.
void close_parent_writers(PyObject* self) {
  for (const char* name : {"_result_queue", "_data_queue"}) {
    const py::object writer = glue::attribute_or_none(field(self, name), "_writer");
    if (!writer.is_none()) glue::call_method(writer, "close");
  }
}

// The start itself, on its turn, from Created or Dead.
void run_start(PyObject* self, ProxyState& state, Phase before) {
  const std::uint64_t generation = state.life.begin_start();
  try {
    if (before == Phase::Dead) {
      if (state.run) state.run->exit.store(true);
      release_dead_run(self, state);
      make_queues(self);
    }
    state.run = std::make_shared<Run>();
    state.run->generation = generation;
    state.waiters.reopen();

    const py::object worker_class = glue::get_attribute(g_tarnik_module.get(), "Tarnik");
    const py::object log_path = glue::call_method(g_ketril.get(), "get_log_path");
    py::object tarnik = glue::call(worker_class, field(self, "_cmd_queue"), field(self, "_result_queue"),
                                   field(self, "_data_queue"), log_path);
    set_field(self, "_tarnik", tarnik);
    glue::call_method(tarnik, "start");
    close_parent_writers(self);
    const py::object result_loop = field(self, "_result_loop");
    if (result_loop.is_none()) {
      start_result_loop(self);
      start_cmd_loop(self, state);
    } else {
      schedule_intake(self, result_loop);
    }
  }
  SENSOR_PASS_FORCED_UNWIND catch (...) {
    // The next start begins afresh once stop or a restart has released what started.
    state.life.start_failed(before, !field(self, "_tarnik").is_none());
    throw;
  }
  state.life.started();
}

}  // namespace

void make_queues(PyObject* self) {
  const py::object context = spawn_context();
  const py::handle mossun = g_mossun.get();
  py::object cmd_queue = glue::call_method(context, "Queue", core::proxy::kCommandQueueSize);
  // Commands for a worker that no longer reads them must not hold up the interpreter's exit.
  glue::call_method(cmd_queue, "cancel_join_thread");
  set_field(self, "_cmd_queue", cmd_queue);
  set_field(self, "_result_queue",
            glue::call_method(context, "Queue", glue::get_attribute(mossun, "ZIZIV_RESULT_QUEUE_MAXSIZE")));
  // Records cross in batches: the queue's slots hold as many records as the bound names.
  const std::int64_t records =
      glue::host_int64(glue::get_attribute(mossun, "ZIZIV_DATA_QUEUE_MAXSIZE"), "ZIZIV_DATA_QUEUE_MAXSIZE");
  set_field(self, "_data_queue", glue::call_method(context, "Queue", core::worker::batch_plan(records).slots));
}

void start_proxy(PyObject* self) {
  ProxyState& state = state_of(self);
  const std::optional<std::string_view> refused =
      core::proxy::start_in_turn(state.life, kTurnWait, [&](Phase before) { run_start(self, state, before); });
  if (refused) glue::raise_error(PyExc_RuntimeError, std::string(*refused));
}

bool restart_proxy(PyObject* self) {
  ProxyState& state = state_of(self);
  return core::proxy::restart_in_turn(state.life, glue::exit_begun(), kTurnWait,
                                      [&](Phase before) { run_start(self, state, before); });
}

void stop_proxy(PyObject* self) {
  ProxyState& state = state_of(self);
  core::proxy::stop_in_turn(state.life, kTurnWait, [&] {
    if (state.run) state.run->exit.store(true);
    state.release_waiters();
    release_run(self, state, core::proxy::stop_release_steps());
  });
}

void ProxyState::release_waiters() {
  for (const Waiter& waiter : waiters.close()) settle(waiter, nullptr);
}

void ProxyState::close_at_exit() {
  life.exit_begins();
  if (run) run->exit.store(true);
  release_waiters();
  // The worker is left to the host's own end of daemon children; the loop threads end now.
  if (self != nullptr) stop_loops(self, core::proxy::kExitLoopJoinSeconds);
}

}  // namespace sensor::dorvalt
