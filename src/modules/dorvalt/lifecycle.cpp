// The proxy's life: its lanes, the start of the worker and of its two loop
// threads, and the bounded stop of all of them. After the worker's unexpected
// end, start begins a fresh run with fresh lanes on the same loop threads;
// after stop, nothing starts. Starts and stops take turns, so that nobody finds
// one half done.
#include <pybind11/eval.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/proxy/command_wait.hpp"
#include "core/proxy/run_release.hpp"
#include "core/proxy/turns.hpp"
#include "core/proxy/worker_end.hpp"
#include "host.hpp"
#include "proxy.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/forced_unwind.hpp"
#include "pyglue/guarded_step.hpp"
#include "pyglue/queue_waits.hpp"
#include "pyglue/sdk_log.hpp"
#include "pyglue/shutdown_waits.hpp"

namespace sensor::dorvalt {

namespace {

bool is_alive(const py::object& thread) { return glue::truth(glue::call_method(thread, "is_alive")); }

bool is_current_thread(const py::object& thread) {
  return glue::call_method(g_threading.get(), "current_thread").is(thread);
}

// The body of the proxy's loop threads: mossun's, then the loop's close on the
// loop's own thread, which Ctrl-C never reaches (it reaches the main thread
// only). A close that Ctrl-C cut short on the thread that stops the loop left
// the loop half closed, and its finaliser failed. Python code, as mossun's is.
constexpr const char* kRunLoopSource = R"(
def _run_loop(loop):
    """Runs loop on the calling thread until it is stopped (sensor.mossun.start_loop), then closes it."""
    from sensor import mossun
    try:
        mossun.start_loop(loop)
    finally:
        loop.close()
)";

// A started daemon thread named `name` that runs `loop` until the loop is stopped, and then closes it.
py::object start_loop_thread(const py::object& loop, const char* name) {
  py::dict keywords;
  keywords["target"] = g_run_loop.get();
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
// for its thread, which then closes it.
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
  });
}

void stop_loops(PyObject* self, double seconds, glue::Interruptions& interrupts) {
  interrupts.run([&] {
    stop_loop(field(self, "_result_loop"), field(self, "_result_thread"), field(self, "_consume_task"), seconds);
  });
  interrupts.run([&] { stop_loop(field(self, "_cmd_loop"), field(self, "_cmd_thread"), py::none(), seconds); });
}

using core::proxy::WorkerEnd;
using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds span_of(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

// Puts "terminate" within its bound, at once when `hurried`; whether it was
// put. In slices, so that a wait on a full queue lets Ctrl-C through and counts
// as a slow wait; a queue that stays full is told by the forced end's warning.
bool ask_to_terminate(const py::object& cmd_queue, bool hurried) {
  py::dict terminate;
  terminate["type"] = "terminate";
  const auto put_within = [&](std::chrono::nanoseconds slice) {
    return glue::run_or_handle(
        [&] { glue::call_method(cmd_queue, "put", terminate, true, std::chrono::duration<double>(slice).count()); },
        [](const py::error_already_set& error) {
          if (!error.matches(glue::queue_full_error())) throw;
        });
  };
  bool asked = false;
  glue::guarded_step(kTag, "Unexpected error", [&] {
    asked = hurried ? put_within(std::chrono::nanoseconds(0))
                    : glue::retry_in_slices(span_of(WorkerEnd::kTerminatePutSeconds), put_within);
  });
  return asked;
}

// Whether the worker is alive; taken to be while Ctrl-C keeps the answer out.
bool alive_now(const py::object& tarnik, glue::Interruptions& interrupts) {
  bool alive = true;
  interrupts.run([&] { alive = !worker_ended(tarnik); });
  return alive;
}

// Ends the worker: "terminate" while it runs, then the bounded steps of
// core::proxy::WorkerEnd. A dead worker is only reaped. Once Ctrl-C came, here
// or earlier in the shutdown, the worker has only a moment to end on its own
// before its forced end. A wait that passes a second says so, once.
void end_worker(const py::object& tarnik, const py::object& cmd_queue, glue::Interruptions& interrupts) {
  if (tarnik.is_none()) return;
  const auto hurried = [&] { return interrupts.interrupted() || glue::shutdown_hurried(); };
  Clock::time_point deadline = Clock::now() + span_of(WorkerEnd::kTerminatePutSeconds);  // of the wait under way
  double after = WorkerEnd::kLongestSeconds - WorkerEnd::kTerminatePutSeconds;           // the most the rest takes
  const glue::SlowWait wait(kTag, core::proxy::kSlowWaitNoticeAfter, [&] {
    return core::proxy::worker_wait_notice(0, std::chrono::duration<double>(deadline - Clock::now()).count() + after);
  });
  bool asked = false;
  interrupts.run([&] {
    if (!worker_ended(tarnik)) asked = ask_to_terminate(cmd_queue, hurried());
  });
  WorkerEnd end(asked);
  glue::guarded_step(kTag, "Unexpected error", [&] {
    for (;;) {
      if (hurried()) end.hurry();
      const std::optional<WorkerEnd::Step> step = end.next(alive_now(tarnik, interrupts));
      if (!step) return;
      deadline = Clock::now() + span_of(step->join_seconds);
      after = end.longest_after();
      interrupts.run([&] {
        if (!step->warning.empty()) sdklog::notice(kTag, step->warning);
        if (step->action == WorkerEnd::Action::Terminate) glue::call_method(tarnik, "terminate");
        if (step->action == WorkerEnd::Action::Kill) glue::call_method(tarnik, "kill");
        // A join of the unhurried plan ends once the shutdown is hurried from another thread.
        join_worker(tarnik, step->join_seconds, end.hurried() ? glue::HurryCuts::No : glue::HurryCuts::Yes);
      });
    }
  });
}

// The run's lanes and the worker's process object, once the worker has ended.
void close_queues_and_worker(PyObject* self, const py::object& tarnik) {
  glue::guarded_step(kTag, "Error closing queues", [&] {
    for (const char* name : {"_cmd_queue", "_result_queue", "_data_queue"})
      glue::call_method(field(self, name), "close");
  });
  glue::guarded_step(kTag, "Error closing tarnik", [&] {
    // A killed worker that a busy machine has not yet run to its end cannot be closed; it ends on its own and
    // is reaped at exit.
    if (!tarnik.is_none() && worker_ended(tarnik)) glue::call_method(tarnik, "close");
  });
  set_field(self, "_tarnik", py::none());
}

// The steps of core::proxy::run_release.hpp, in their order. Ctrl-C in one
// skips none of the others (the worker's end hurries); the caller raises it.
void release_run(PyObject* self, ProxyState& state, std::span<const core::proxy::RunReleaseStep> steps,
                 glue::Interruptions& interrupts) {
  using Step = core::proxy::RunReleaseStep;
  py::object tarnik = py::none();
  interrupts.run([&] { tarnik = field(self, "_tarnik"); });
  for (const Step step : steps) {
    interrupts.run([&] {
      switch (step) {
        case Step::EndWorker: end_worker(tarnik, field(self, "_cmd_queue"), interrupts); break;
        case Step::StopLoops: stop_loops(self, core::proxy::kLoopJoinSeconds, interrupts); break;
        case Step::DropCommandHub: state.cmd_hub.reset(); break;
        case Step::CloseQueues: close_queues_and_worker(self, tarnik); break;
        case Step::ForgetLoops:
          for (const char* name : {"_result_loop", "_result_thread", "_cmd_loop", "_cmd_thread"}) {
            set_field(self, name, py::none());
          }
          break;
        case Step::ForgetIntakeTask: set_field(self, "_consume_task", py::none()); break;
      }
    });
  }
}

bool loop_runs(const py::object& loop, const py::object& thread) {
  return !loop.is_none() && !thread.is_none() && is_alive(thread) && !glue::truth(glue::call_method(loop, "is_closed"));
}

void release_dead_run(PyObject* self, ProxyState& state) {
  const bool result_loop_runs = loop_runs(field(self, "_result_loop"), field(self, "_result_thread"));
  const bool command_loop_runs = result_loop_runs && loop_runs(field(self, "_cmd_loop"), field(self, "_cmd_thread"));
  glue::Interruptions interrupts;
  release_run(self, state, core::proxy::dead_run_release_steps(result_loop_runs, command_loop_runs), interrupts);
  interrupts.raise_kept();
}

// One start or stop at a time, waited for without the GIL: the holder calls
// Python code, and nobody waits for the turn while holding the GIL.
constexpr auto kTurnWait = [](auto&& take) { return glue::without_gil(take); };

// The parent's copies of the worker's writing ends of its result lane and
// records pipe: with them closed, a pipe whose worker has died reads as ended,
// so a message that the worker was killed in the middle of writing can never
// hold a read. The command lane keeps its ends: commands for a worker that is
// gone fill it, and a put then finds it full, as it finds a stuck worker's.
void close_parent_writers(PyObject* self) {
  for (const char* name : {"_result_queue", "_data_queue"}) glue::call_method(field(self, name), "close_writer");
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

void add_loop_body(py::module_& module) { py::exec(kRunLoopSource, module.attr("__dict__")); }

void make_queues(PyObject* self) {
  const py::handle mossun = g_mossun.get();
  const py::object lane = glue::get_attribute(g_tarnik_module.get(), "_MessageLane");
  // Commands and results cross on lanes of the SDK's own, records on its records pipe, whose bound the worker's
  // records lane keeps.
  set_field(self, "_cmd_queue", glue::call(lane, core::proxy::kCommandQueueSize, false));
  set_field(self, "_result_queue", glue::call(lane, glue::get_attribute(mossun, "ZIZIV_RESULT_QUEUE_MAXSIZE"), true));
  set_field(self, "_data_queue", glue::call(glue::get_attribute(g_tarnik_module.get(), "_RecordPipe")));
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
  // The drops of fire-and-forget commands not said yet, before the lane closes.
  for (const std::string& line : state.dropped_commands.pending()) sdklog::error(kTag, line);
  core::proxy::stop_in_turn(state.life, kTurnWait, [&] {
    if (state.run) state.run->exit.store(true);
    glue::Interruptions interrupts;  // Ctrl-C in the waiters' release still lets the run's release run
    interrupts.run([&] { state.release_waiters(); });
    release_run(self, state, core::proxy::stop_release_steps(), interrupts);
    interrupts.raise_kept();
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
  if (self == nullptr) return;
  glue::Interruptions interrupts;  // at exit, Ctrl-C only hurries: the exit goes on
  stop_loops(self, core::proxy::kExitLoopJoinSeconds, interrupts);
}

}  // namespace sensor::dorvalt
