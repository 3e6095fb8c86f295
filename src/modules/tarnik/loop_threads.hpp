// The worker's event-loop threads: the shared loop ("zentor_event") for scans
// and connect procedures, and per sensor a command loop (MAC + "_event") and a
// data loop (MAC + "_data_event"), made at its first connect and kept until
// the worker ends. Each is a daemon threading.Thread that runs
// mossun.start_loop; its loop is stopped, never closed. The maps live on the
// worker object (`_event_loops`, ...); these functions run on its main thread.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace sensor::tarnik {

namespace py = pybind11;

// A started daemon thread named `name` that runs `loop` until it is stopped, and then closes it when asked.
py::object start_loop_thread(const py::object& loop, const py::str& name, bool close_when_stopped = false);
// The shared loop, made with its thread when there is none or it is closed.
py::object ensure_zentor_loop(py::handle worker);
// Both loops of `mac` with their threads and its cleanup lock, made once.
void ensure_device_loops(py::handle worker, py::handle mac);

// Takes `tasks`[mac] (a task, or a submission to a loop) out of its map and
// cancels it on the sensor's loop of `loops`, from any thread. The GIL is held.
void cancel_task(py::handle worker, py::handle mac, const char* tasks, const char* loops);

// What stopping a device's loops leaves to do: wait for their threads.
struct StoppedThreads {
  std::vector<py::object> threads;
};

// Cancels the device's battery and data tasks, tells its data loop and then
// its command loop to stop, and forgets both loops, their threads and its
// cleanup lock. Each step that fails is logged and the rest still run; a MAC
// without loops passes silently. The GIL is held.
void release_device_loops(py::handle worker, py::handle mac, StoppedThreads& stopped);
// Tells the shared loop to stop.
void release_zentor_loop(py::handle worker, StoppedThreads& stopped);
// Joins each thread, none for longer than `each_seconds` nor past `all_seconds`
// from now. The GIL is held (released while a join waits).
void join_threads(StoppedThreads& stopped, double each_seconds, double all_seconds);

void add_loop_thread_methods(std::vector<std::pair<const char*, py::object>>& methods, py::module_& module);

}  // namespace sensor::tarnik
