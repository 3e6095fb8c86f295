// The proxy Dorvalt: the application's end of the BLE worker process. Its
// state that threads share lives in C++ (the commands waiting for results, the
// phase of its life, the exit flags); every handle that Python sees (queues,
// worker, loops, threads, the intake task, the callbacks) is a plain attribute
// of the instance dict, so the garbage collector sees what the proxy holds.
//
// Threads: the application's (start, stop, commands), "Dorvalt cmd" (an event
// loop that puts correlated commands on the command queue, one after the
// other), "Dorvalt result" (an event loop that watches the worker's result
// queue, its records pipe and its process, and routes every message, results
// before records).
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/proxy/command_wait.hpp"
#include "core/proxy/correlation_id.hpp"
#include "core/proxy/dropped_commands.hpp"
#include "core/proxy/lifecycle.hpp"
#include "core/proxy/outcome_slot.hpp"
#include "core/proxy/waiter_table.hpp"
#include "pyglue/exit_hook.hpp"
#include "pyglue/fork_child.hpp"
#include "pyglue/loop_hub.hpp"
#include "pyglue/shutdown_waits.hpp"

namespace sensor::dorvalt {

namespace py = pybind11;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kTag = "Dorvalt";

// A Python reference that any thread may drop: released with the GIL, or left
// behind once the interpreter is going away.
class OwnedRef {
 public:
  explicit OwnedRef(py::handle object) : object_(object.inc_ref().ptr()) {}
  ~OwnedRef();
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  py::object get() const { return py::reinterpret_borrow<py::object>(object_); }  // the GIL is held

 private:
  PyObject* object_;
};

// Where a blocking caller waits for its command's outcome: the result, or null for none.
using SyncSlot = core::proxy::OutcomeSlot<std::shared_ptr<OwnedRef>>;

// A command waiting for its result.
struct Waiter {
  using Form = core::proxy::WaitForm;
  Form form = Form::Sync;
  std::shared_ptr<SyncSlot> slot;      // Sync
  std::shared_ptr<glue::LoopHub> hub;  // Async: the hub of the caller's loop
  std::uint64_t future = 0;            // Async: its future there
  std::string type;                    // the command's "type" as text, for log lines
};

// Hands `result` (a map; null for the empty map) to the waiter on its own
// thread or loop. Any thread, the GIL held.
void settle(const Waiter& waiter, PyObject* result);

using core::proxy::Phase;

// One run of a worker: its intake's exit flag.
struct Run {
  std::uint64_t generation = 0;
  std::atomic<bool> exit{false};
};

struct ProxyState final : glue::ExitCloser, glue::ForgottenInChild {
  core::proxy::WaiterTable<Waiter> waiters{core::proxy::kMaxWaiting};
  core::proxy::CorrelationIds ids;
  core::proxy::Lifecycle life;
  // The GIL guards these three.
  std::shared_ptr<Run> run;
  std::shared_ptr<glue::LoopHub> cmd_hub;
  core::proxy::DroppedCommands dropped_commands{core::proxy::kCommandQueueSize};
  PyObject* self = nullptr;  // the proxy object while it lives (borrowed; GIL)

  // Every waiter gets the empty map now; new commands are refused until the next run. The GIL is held.
  void release_waiters();
  void close_at_exit() override;
  // The child owns none of it: the proxy is stopped there without a word to the worker (forked_child.cpp).
  void forget_in_child() noexcept override;
};

struct ProxyObject {
  PyObject_HEAD PyObject* dict;
  std::shared_ptr<ProxyState>* state;
};

ProxyState& state_of(PyObject* self);
std::shared_ptr<ProxyState> shared_state_of(PyObject* self);

// A plain attribute of the instance dict: a new reference, None when absent. The GIL is held.
py::object field(PyObject* self, const char* name);
void set_field(PyObject* self, const char* name, py::handle value);

// A worker message's field: map[name] when `map` is a dict that has it, else None. Runs no Python code.
py::object item_of(py::handle map, const char* name);
// The text of an exact str, or none for anything else.
std::optional<std::string_view> text_view(py::handle value);

// The lifecycle (lifecycle.cpp).
void start_proxy(PyObject* self);
// After the worker's unexpected end, starts a fresh one (waiting while another
// thread starts or stops the proxy); nothing otherwise. True while a worker runs.
bool restart_proxy(PyObject* self);
void stop_proxy(PyObject* self);
// Fresh queues in the instance dict. The GIL is held.
void make_queues(PyObject* self);
// The body of the loop threads, `_run_loop`, in the module.
void add_loop_body(py::module_& module);

// The worker's process (worker_process.cpp). Whether it has ended: one that has is reaped, its exit code recorded
// in its process object in the same step. The GIL is held.
bool worker_ended(const py::object& tarnik);
// Waits up to `seconds` for the worker's end, as glue::wait_within waits. The GIL is held.
void join_worker(const py::object& tarnik, double seconds, glue::HurryCuts cuts);

// The command channel (commands.cpp): the completion step of a "command_result".
void handle_command_result(PyObject* self, py::handle message);

// The intake (intake.cpp).
void dispatch_message(PyObject* self, py::handle message);
// The intake task's coroutine for the current run; reads the run's queues and worker from the dict.
py::object make_intake(PyObject* self, py::handle loop);

void add_proxy_type(py::module_& module);
// Lets a forked child forget the worker, queues and threads of its parent's proxies (forked_child.cpp).
void forget_proxies_in_forked_children(const std::shared_ptr<ProxyState>& state);

}  // namespace sensor::dorvalt
