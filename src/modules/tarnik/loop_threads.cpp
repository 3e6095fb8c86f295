/*
 * Makes, finds and stops the worker's event-loop threads. Each loop and its thread is kept in
 * dicts on the worker object keyed by the sensor's MAC string, and the shared loop in two
 * attributes. The ensure functions make a loop only when the stored one is missing or closed, and
 * start a daemon thread for it. The release functions pop entries, ask the loops to stop from
 * outside, and collect their threads into StoppedThreads, which join_threads then waits on under
 * one shared deadline. Each release step runs in its own guarded_step, so one failing step does
 * not keep the others from running.
 */
#include "loop_threads.hpp"

#include <chrono>
#include <string>

#include "cleanup_lock.hpp"
#include "core/worker/loop_names.hpp"
#include "core/worker/shared_bound.hpp"
#include "host.hpp"
#include "methods.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/host_calls.hpp"
#include "steps.hpp"
#include "worker_access.hpp"

namespace sensor::tarnik {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Builds threading.Thread(target=mossun.start_loop, args=(loop, close_when_stopped), name=name,
// daemon=True) from keyword arguments and starts it before handing it back. Being a daemon, a
// thread whose loop never stops does not keep the interpreter from exiting.
py::object start_loop_thread(const py::object& loop, const py::str& name, bool close_when_stopped) {
  py::dict keywords;
  keywords["target"] = host().mossun.attr("start_loop");
  keywords["args"] = py::make_tuple(loop, py::bool_(close_when_stopped));
  keywords["name"] = name;
  keywords["daemon"] = true;
  py::object thread = glue::call_with_keywords(host().thread, py::tuple(), keywords);
  glue::start_thread(thread);
  return thread;
}

namespace {

// Both entries are popped before anything is stopped, so the maps forget the sensor even when
// stopping fails. stop_soon is asked only of a loop that is still open, and a thread is queued for
// joining only when one was stored.
void stop_loop(py::handle worker, py::handle mac, const char* loops, const char* threads, StoppedThreads& stopped) {
  const py::object loop = map_pop(map_of(worker, loops), mac);
  const py::object thread = map_pop(map_of(worker, threads), mac);
  guarded_step([&] {
    if (glue::loop_open(loop)) glue::stop_soon(loop);
  });
  if (!thread.is_none()) stopped.threads.push_back(thread);
}

}  // namespace

// The task is popped first, so it is cancelled at most once. Its cancel is scheduled with
// call_soon_threadsafe on the sensor's own loop, because this runs on the main thread. When that
// loop is not open, the task is only forgotten.
void cancel_task(py::handle worker, py::handle mac, const char* tasks, const char* loops) {
  const py::object task = map_pop(map_of(worker, tasks), mac);
  if (task.is_none()) return;
  const py::object loop = map_get(map_of(worker, loops), mac);
  if (glue::loop_open(loop)) glue::call_soon_threadsafe(loop, task.attr("cancel"));
}

// An open shared loop is reused as it is. A closed one is replaced by a fresh loop and thread, and
// the old thread's attribute is overwritten.
py::object ensure_zentor_loop(py::handle worker) {
  py::object loop = worker.attr("_zentor_event_loop");
  if (glue::loop_open(loop)) return loop;
  loop = glue::call(host().new_event_loop);
  worker.attr("_zentor_event_loop") = loop;
  worker.attr("_zentor_event_thread") = start_loop_thread(loop, py::str(core::worker::kSharedLoopThread.data()));
  return loop;
}

// Only when both loops are open are the existing entries kept, with a missing lock or turn filled
// in. If either loop is not open, both loops, both threads, the lock and the turn are all made
// anew and overwrite what was stored.
void ensure_device_loops(py::handle worker, py::handle mac) {
  const py::str name = glue::exact_str(mac, "device_mac");
  const py::dict locks = map_of(worker, "_cleanup_locks");
  const py::dict turns = map_of(worker, "_stream_turns");
  if (glue::loop_open(map_get(map_of(worker, "_event_loops"), name)) &&
      glue::loop_open(map_get(map_of(worker, "_data_event_loops"), name))) {
    if (map_get(locks, name).is_none()) locks[name] = make_cleanup_lock();
    if (map_get(turns, name).is_none()) turns[name] = make_cleanup_lock();
    return;
  }
  const std::string text = name.cast<std::string>();
  using core::worker::SensorLoop;
  const py::object command_loop = glue::call(host().new_event_loop);
  const py::object command_thread =
      start_loop_thread(command_loop, py::str(core::worker::loop_thread_name(SensorLoop::Command, text)));
  // The shared loop is ensured here too, so a sensor's first connect also finds the loop for scans
  // and connects.
  ensure_zentor_loop(worker);
  const py::object data_loop = glue::call(host().new_event_loop);
  const py::object data_thread =
      start_loop_thread(data_loop, py::str(core::worker::loop_thread_name(SensorLoop::Data, text)));
  // The maps are written only after both threads run, so the open check at the top sees either the
  // old entries or both new ones.
  map_of(worker, "_event_loops")[name] = command_loop;
  map_of(worker, "_event_threads")[name] = command_thread;
  map_of(worker, "_data_event_loops")[name] = data_loop;
  map_of(worker, "_data_event_threads")[name] = data_thread;
  locks[name] = make_cleanup_lock();
  turns[name] = make_cleanup_lock();
}

// The tasks are cancelled while their loops are still in the maps, because cancel_task looks the
// loop up there; after stop_loop pops the loops, a cancel would find none.
void release_device_loops(py::handle worker, py::handle mac, StoppedThreads& stopped) {
  guarded_step([&] { cancel_task(worker, mac, "_battery_tasks", "_event_loops"); });
  guarded_step([&] { cancel_task(worker, mac, "_data_tasks", "_data_event_loops"); });
  guarded_step([&] { stop_loop(worker, mac, "_data_event_loops", "_data_event_threads", stopped); });
  guarded_step([&] { stop_loop(worker, mac, "_event_loops", "_event_threads", stopped); });
  guarded_step([&] { map_pop(map_of(worker, "_cleanup_locks"), mac); });
  guarded_step([&] { map_pop(map_of(worker, "_stream_turns"), mac); });
}

// Unlike the device loops, the shared loop's attributes are not cleared: the loop is only told to
// stop, and its thread is queued for joining.
void release_zentor_loop(py::handle worker, StoppedThreads& stopped) {
  guarded_step([&] {
    const py::object loop = worker.attr("_zentor_event_loop");
    if (glue::loop_open(loop)) glue::stop_soon(loop);
  });
  guarded_step([&] {
    const py::object thread = worker.attr("_zentor_event_thread");
    if (!thread.is_none()) stopped.threads.push_back(thread);
  });
}

// Example: with each_seconds 2 and all_seconds 3, the first join may wait 2 s; if it runs out, the
// second may wait only the 1 s left. A thread that has already ended costs no time. The list is
// cleared at the end, so the same StoppedThreads can be filled again.
void join_threads(StoppedThreads& stopped, double each_seconds, double all_seconds) {
  using Seconds = core::worker::SharedBound::Seconds;
  const core::worker::SharedBound bound(Seconds(all_seconds), Clock::now());
  for (const py::object& thread : stopped.threads) {
    guarded_step([&] {
      if (!glue::thread_alive(thread)) return;
      // A thread that has not ended is left to end with the process: it is a daemon.
      glue::join_thread(thread, bound.next(Seconds(each_seconds), Clock::now()).count());
    });
  }
  stopped.threads.clear();
}

namespace {

py::object ensure_zentor_loop_method(glue::Arguments<1> arguments) {
  const auto [self] = arguments;
  return ensure_zentor_loop(self);
}

py::object ensure_device_loops_method(glue::Arguments<2> arguments) {
  const auto [self, mac] = arguments;
  ensure_device_loops(self, mac);
  return py::none();
}

// The MAC is checked to be an exact str before anything is popped. The total budget is
// LOOP_JOIN_TIMEOUT times the threads collected: two threads give twice the timeout, and a MAC
// without loops gives zero.
py::object stop_device_loops_method(glue::Arguments<2> arguments) {
  const auto [self, mac] = arguments;
  const py::str name = glue::exact_str(mac, "device_mac");
  StoppedThreads stopped;
  release_device_loops(self, name, stopped);
  const double each = setting("LOOP_JOIN_TIMEOUT");
  join_threads(stopped, each, each * static_cast<double>(stopped.threads.size()));
  return py::none();
}

}  // namespace

// Puts the three builtins into `methods`, each taking self as its first parameter.
void add_loop_thread_methods(Methods& methods, py::module_& module) {
  add_method(methods, module,
             glue::declare_function<&ensure_zentor_loop_method>(
                 "_ensure_zentor_loop", {"self"},
                 "The shared loop of scans and connects, made with its thread \"zentor_event\" when there is none "
                 "or it is closed."));
  add_method(methods, module,
             glue::declare_function<&ensure_device_loops_method>(
                 "_ensure_device_loops", {"self", "device_mac"},
                 "The sensor's command and data loops with their threads, its cleanup lock and the turn of its "
                 "stream operations, made at its first connect and kept."));
  add_method(methods, module,
             glue::declare_function<&stop_device_loops_method>(
                 "_stop_device_loops", {"self", "device_mac"},
                 "Cancels the sensor's battery and data tasks, stops its loops (2 s join each) and forgets them, "
                 "its cleanup lock and its turn."));
}

}  // namespace sensor::tarnik
