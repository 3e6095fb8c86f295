// Exercises the runtime glue from Python: coroutines, argument checks, owned
// threads and the loop hub.
#include "pyglue/arguments.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/foreign_method.hpp"
#include "pyglue/guarded_step.hpp"
#include "pyglue/imported.hpp"
#include "pyglue/loop_hub.hpp"
#include "pyglue/owned_thread.hpp"
#include "pyglue/runtime.hpp"
#include "pyglue/sdk_log.hpp"

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace py = pybind11;
using sensor::glue::Coro;

namespace {

std::atomic<int> g_cleanups{0};

constinit sensor::glue::Imported g_asyncio{"asyncio"};

py::handle asyncio() { return g_asyncio.get(); }

Coro sleep_then(double delay, py::object value) {
  co_await sensor::glue::call_method(asyncio(), "sleep", delay);
  co_return value;
}

Coro await_value(py::object awaitable) {
  py::object result = co_await std::move(awaitable);
  co_return result;
}

Coro immediate(py::object value) { co_return value; }

// Awaits a nested C++ coroutine `depth` times.
Coro chain(int depth) {
  if (depth == 0) co_return 0;
  py::object below = co_await chain(depth - 1);
  co_return below.cast<int>() + 1;
}

// `depth` nested C++ coroutines, the innermost awaiting `awaitable`.
Coro nest(int depth, py::object awaitable) {
  if (depth == 0) {
    py::object result = co_await std::move(awaitable);
    co_return result;
  }
  py::object below = co_await nest(depth - 1, std::move(awaitable));
  co_return below;
}

// What an `async def` with `try: return ("value", await x)` / `except BaseException as e:
// return ("caught", repr(e))` returns.
Coro catch_outcome(py::object awaitable) {
  py::object outcome;
  try {
    py::object result = co_await std::move(awaitable);
    outcome = py::make_tuple("value", result);
  } catch (py::error_already_set& e) {
    outcome = py::make_tuple("caught", py::repr(e.value()));
  }
  co_return outcome;
}

// asyncio.sleep, looked up once: the benchmark measures the bridge, not the lookup.
constinit sensor::glue::Imported g_sleep{"asyncio", "sleep"};

Coro sleep_zero() {
  co_await sensor::glue::call(g_sleep.get(), 0);
  co_return py::none();
}

Coro raise_cpp(std::string kind) {
  co_await sensor::glue::call_method(asyncio(), "sleep", 0);
  if (kind == "runtime") throw std::runtime_error("runtime failure");
  if (kind == "value") throw std::invalid_argument("bad value");
  if (kind == "index") throw py::index_error("bad index");
  if (kind == "stop") throw py::stop_iteration("escaped");
  co_return py::none();
}

// Counts a cleanup for every Python error that reaches it, then lets it go on.
Coro guarded_wait(py::object awaitable) {
  try {
    py::object result = co_await std::move(awaitable);
    co_return result;
  } catch (py::error_already_set&) {
    ++g_cleanups;
    throw;
  }
}

// Catches the error at the co_await and carries on: returns the error's type name.
Coro swallow(py::object awaitable) {
  std::string caught;
  try {
    co_await std::move(awaitable);
  } catch (py::error_already_set& e) {
    caught = py::str(e.type().attr("__name__"));
  }
  co_return caught;
}

// Keeps awaiting after GeneratorExit: close() must refuse.
Coro ignore_exit() {
  for (int i = 0; i < 3; ++i) {
    try {
      co_await sensor::glue::call_method(asyncio(), "sleep", 3600);
    } catch (py::error_already_set&) {
    }
  }
  co_return py::none();
}

std::shared_ptr<sensor::glue::LoopHub> running_hub() {
  return sensor::glue::LoopHub::of(sensor::glue::call_method(asyncio(), "get_running_loop"));
}

// A C++ thread completes a future of the running loop through the hub.
Coro hub_value_later(double delay, long long value) {
  auto hub = running_hub();
  auto pending = hub->create_future();
  auto thread = sensor::glue::OwnedThread::start({.name = "probe-hub-producer"},
                                                 [hub, id = pending.id, delay, value](std::stop_token) {
                                                   std::this_thread::sleep_for(std::chrono::duration<double>(delay));
                                                   hub->complete(id, [value]() { return py::int_(value); });
                                                 });
  py::object result = co_await std::move(pending.future);
  thread->close(5.0);
  co_return result;
}

// One producer thread resolves `count` futures in one burst; returns how many wake-ups it cost.
Coro hub_burst(int count) {
  auto hub = running_hub();
  std::vector<std::uint64_t> ids;
  py::list futures;
  for (int i = 0; i < count; ++i) {
    auto pending = hub->create_future();
    ids.push_back(pending.id);
    futures.append(pending.future);
  }
  auto thread = sensor::glue::OwnedThread::start({.name = "probe-hub-burst"}, [hub, ids](std::stop_token) {
    for (std::size_t i = 0; i < ids.size(); ++i) hub->complete(ids[i], [i]() { return py::int_(i); });
  });
  py::object results =
      co_await sensor::glue::call_with_keywords(asyncio().attr("gather"), py::tuple(futures), py::dict());
  thread->close(5.0);
  co_return results;
}

// `producers` threads resolve `each` futures apiece, all at once; the results in creation order.
Coro hub_many_producers(int producers, int each) {
  auto hub = running_hub();
  std::vector<std::vector<std::uint64_t>> shares(producers);
  py::list futures;
  for (int i = 0; i < producers * each; ++i) {
    auto pending = hub->create_future();
    shares[i % producers].push_back(pending.id);
    futures.append(pending.future);
  }
  std::vector<std::shared_ptr<sensor::glue::OwnedThread>> threads;
  for (int p = 0; p < producers; ++p) {
    threads.push_back(sensor::glue::OwnedThread::start(
        {.name = "probe-hub-producer"}, [hub, ids = shares[p], p, producers](std::stop_token) {
          for (std::size_t k = 0; k < ids.size(); ++k) {
            const long long value = static_cast<long long>(k) * producers + p;
            hub->complete(ids[k], [value]() { return py::int_(value); });
          }
        }));
  }
  py::object results =
      co_await sensor::glue::call_with_keywords(asyncio().attr("gather"), py::tuple(futures), py::dict());
  for (auto& thread : threads) thread->close(5.0);
  co_return results;
}

// Posts to the hub of a loop that does not run yet until the hub refuses; then lets
// the loop run once. Returns (accepted posts, tasks that ran).
py::tuple fill_hub_of_idle_loop() {
  py::object loop = sensor::glue::call_method(asyncio(), "new_event_loop");
  auto hub = sensor::glue::LoopHub::of(loop);
  auto ran = std::make_shared<std::size_t>(0);
  std::size_t accepted = 0;
  while (accepted <= 2 * sensor::glue::LoopHub::kDefaultCapacity && hub->post([ran]() { ++*ran; })) ++accepted;
  sensor::glue::call_method(loop, "run_until_complete", sensor::glue::call_method(asyncio(), "sleep", 0));
  sensor::glue::call_method(loop, "close");
  return py::make_tuple(accepted, *ran);
}

// Posting once the loop is closed and collected: refused, nothing runs.
bool post_to_collected_loop() {
  py::object loop = sensor::glue::call_method(asyncio(), "new_event_loop");
  auto hub = sensor::glue::LoopHub::of(loop);
  sensor::glue::call_method(loop, "close");
  loop = py::object();
  sensor::glue::call_method(sensor::glue::import_module("gc"), "collect");
  bool ran = false;
  return hub->post([&ran]() { ran = true; }) || ran;
}

// A failure raised while making the value becomes the future's exception.
Coro hub_failure() {
  auto hub = running_hub();
  auto pending = hub->create_future();
  hub->complete(pending.id, []() -> py::object { throw std::invalid_argument("made on the loop"); });
  py::object result = co_await std::move(pending.future);
  co_return result;
}

// Posting after the loop has closed: false, nothing runs, nothing crashes.
bool post_to_closed_loop() {
  py::object loop = sensor::glue::call_method(asyncio(), "new_event_loop");
  auto hub = sensor::glue::LoopHub::of(loop);
  sensor::glue::call_method(loop, "close");
  bool ran = false;
  const bool accepted = hub->post([&ran]() { ran = true; });
  return accepted || ran || !hub->closed();
}

// Owned threads.
class ThreadHandle {
 public:
  explicit ThreadHandle(std::shared_ptr<sensor::glue::OwnedThread> thread) : thread_(std::move(thread)) {}
  bool close(double timeout) { return thread_->close(timeout); }
  bool finished() const { return thread_->finished(); }

 private:
  std::shared_ptr<sensor::glue::OwnedThread> thread_;
};

// A thread that waits for its stop request.
ThreadHandle start_waiting_thread(std::string name, bool daemon) {
  return ThreadHandle(sensor::glue::OwnedThread::start({.name = name, .daemon = daemon}, [](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
}

// A thread that calls Python in a tight loop until stopped: the process must
// still exit cleanly.
ThreadHandle start_python_calling_thread(py::object callable) {
  auto* target = new py::object(std::move(callable));  // freed by the thread with the GIL
  return ThreadHandle(sensor::glue::OwnedThread::start({.name = "probe-python-caller"}, [target](std::stop_token stop) {
    while (!stop.stop_requested()) {
      sensor::glue::HeldGil gil;
      (*target)();
    }
    sensor::glue::HeldGil gil;
    delete target;
  }));
}

// A thread that ignores its stop request for `delay` seconds (longer than the exit
// hook waits for it), then calls `callable` with the GIL, or returns when it is None.
ThreadHandle start_late_thread(double delay, py::object callable) {
  auto* target = new py::object(std::move(callable));  // left to the process: the thread may outlive the interpreter
  return ThreadHandle(sensor::glue::OwnedThread::start(
      {.name = "probe-late", .exit_timeout_seconds = 0.05}, [target, delay](std::stop_token) {
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        if (target->is_none()) return;
        sensor::glue::HeldGil gil;
        (*target)();
      }));
}

// Argument checks, exposed one by one.
constexpr const char* kProbeParameters[] = {"first", "second", "third"};
constexpr sensor::glue::Signature kProbeSignature{"probe", kProbeParameters, 2};

py::object probe_signature(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto bound = sensor::glue::bind_arguments<3>(kProbeSignature, args, nargs, kwnames);
  py::tuple result(3);
  for (int i = 0; i < 3; ++i) result[i] = bound[i] ? py::reinterpret_borrow<py::object>(bound[i]) : py::none();
  return result;
}

constexpr const char* kNoParameters[] = {""};
constexpr sensor::glue::Signature kEmptySignature{"nothing", std::span<const char* const>(kNoParameters, 0), 0};

py::object probe_empty(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  sensor::glue::bind_arguments<0>(kEmptySignature, args, nargs, kwnames);
  return py::none();
}

// The same parameters declared once, with the default in the text signature.
py::object probe_declared(sensor::glue::Arguments<3> bound) {
  py::tuple result(3);
  for (int i = 0; i < 3; ++i) result[i] = bound[i] ? py::reinterpret_borrow<py::object>(bound[i]) : py::none();
  return result;
}

// A method for a class of another package: what it was made with and what it was called with.
py::object echo_method(PyObject* state, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  sensor::glue::instance_of(args, nargs, "echo_method");
  const auto passed = sensor::glue::passed_arguments(args, nargs, kwnames);
  return py::make_tuple(py::handle(state), passed.positional, passed.keywords);
}

// The C++ log calls, by name.
void sdklog_record(const std::string& kind, const std::string& tag, const std::string& text) {
  namespace log = sensor::sdklog;
  if (kind == "debug") return log::debug(tag, text);
  if (kind == "data") return log::data(tag, text);
  if (kind == "info") return log::info(tag, text);
  if (kind == "warning") return log::warning(tag, text);
  if (kind == "error") return log::error(tag, text);
  if (kind == "exception") return log::exception(tag, text);
  if (kind == "controller") return log::controller(tag, text);
  if (kind == "notice") return log::notice(tag, text);
  throw std::invalid_argument("unknown record kind");
}

// exception() inside a C++ catch block: of a Python error, or of a C++ one.
void sdklog_exception_of(py::object failing, const std::string& tag, const std::string& text) {
  try {
    if (failing.is_none()) throw std::out_of_range("index 7 is past the end");
    sensor::glue::call(failing);
  } catch (...) {
    sensor::sdklog::exception(tag, text);
  }
}

// `failing` run as a guarded step of `kind` (tag "T", text "failed"); None
// raises a C++ error, `also` is the extra handled type or None. Returns
// whether the step ran to its end.
bool guarded(const std::string& kind, py::object failing, py::object also) {
  namespace glue = sensor::glue;
  const py::handle extra = also.is_none() ? py::handle() : also;
  const auto step = [&] {
    if (failing.is_none()) throw std::out_of_range("index 7 is past the end");
    glue::call(failing);
  };
  if (kind == "step") return glue::StepGuard{"T", "failed"}(step, extra);
  if (kind == "everything") return glue::StepGuard{"T", "failed", glue::Handled::Everything}(step, extra);
  if (kind == "quiet") return glue::try_step(step, extra);
  if (kind != "catch") throw std::invalid_argument("unknown step kind");
  try {
    step();
    return true;
  } catch (py::error_already_set& error) {
    glue::log_or_rethrow(error, "T", "failed", extra);
  }
  return false;
}

// Logs `count` INFO records from a C++ thread that never held the GIL.
void sdklog_from_thread(int count) {
  sensor::glue::ReleasedGil released;
  std::thread thread([count]() {
    for (int i = 0; i < count; ++i) sensor::sdklog::info("thread", std::to_string(i));
  });
  thread.join();
}

// Calls `callable` (which may run for a while) from inside a C++ exception's
// handler, as code that logs a failure in a catch block does.
py::object call_inside_handler(py::object callable) {
  try {
    throw std::runtime_error("being handled");
  } catch (const std::runtime_error&) {
    return sensor::glue::call(callable);
  }
}

// Through core::LogSink: returns how many texts were built.
int sdklog_sink(int level, const std::string& tag, const std::string& text) {
  int built = 0;
  sensor::core::log_lazily(&sensor::sdklog::sink(), static_cast<sensor::core::LogLevel>(level), tag, [&]() {
    ++built;
    return text;
  });
  return built;
}

}  // namespace

PYBIND11_MODULE(_sensor_glue_probe, m) {
  sensor::glue::initialize();

  m.def("sleep_then",
        [](double delay, py::object value) { return sleep_then(delay, std::move(value)).named("probe.sleep_then"); });
  m.def("await_value", &await_value);
  m.def("immediate", &immediate);
  m.def("chain", &chain);
  m.def("nest", &nest);
  m.def("catch_outcome", &catch_outcome);
  m.def("sleep_zero", &sleep_zero);
  m.def("raise_cpp", &raise_cpp);
  m.def("guarded_wait", &guarded_wait);
  m.def("swallow", &swallow);
  m.def("ignore_exit", &ignore_exit);
  m.def("cleanup_count", []() { return g_cleanups.load(); });
  m.def("hub_value_later", &hub_value_later);
  m.def("hub_burst", &hub_burst);
  m.def("hub_failure", &hub_failure);
  m.def("post_to_closed_loop", &post_to_closed_loop);
  m.def("hub_many_producers", &hub_many_producers);
  m.def("fill_hub_of_idle_loop", &fill_hub_of_idle_loop);
  m.def("post_to_collected_loop", &post_to_collected_loop);
  // The futures the running loop's hub still holds (pending or not yet swept).
  m.def("hub_futures_held", []() { return running_hub()->pending_futures(); });

  py::class_<ThreadHandle>(m, "ThreadHandle")
      .def("close", &ThreadHandle::close, py::arg("timeout") = -1.0)
      .def_property_readonly("finished", &ThreadHandle::finished);
  m.def("start_waiting_thread", &start_waiting_thread, py::arg("name"), py::arg("daemon") = true);
  m.def("start_python_calling_thread", &start_python_calling_thread);
  m.def("start_late_thread", &start_late_thread);

  m.def("exact_str", [](py::object v) { return sensor::glue::exact_str(v, "value"); });
  m.def("str_or_none", [](py::object v) -> py::object {
    auto s = sensor::glue::str_or_none(v, "value");
    return s ? py::object(*s) : py::none();
  });
  m.def("exact_bytes", [](py::object v) { return sensor::glue::exact_bytes(v, "value"); });
  m.def("exact_list", [](py::object v) { return sensor::glue::exact_list(v, "value"); });
  m.def("exact_bytearray", [](py::object v) { return sensor::glue::exact_bytearray(v, "value"); });
  m.def("host_int", [](py::object v) { return sensor::glue::host_int(v, "value"); });
  m.def("host_int64", [](py::object v) { return sensor::glue::host_int64(v, "value"); });
  sensor::glue::def_fastcall<&probe_signature>(m, "probe", "probe(first, second, third=None)");
  sensor::glue::def_fastcall<&probe_empty>(m, "nothing", "nothing()");
  sensor::glue::def_function<&probe_declared>(m, "declared", {"first", "second", "third=None"}, "Declared once.");
  m.def("echo_method", [](py::object state) { return sensor::glue::stateful_function<&echo_method>(state, "echo"); });
  m.def("sdklog_record", &sdklog_record);
  m.def("sdklog_exception_of", &sdklog_exception_of);
  m.def("sdklog_from_thread", &sdklog_from_thread);
  m.def("guarded", &guarded);
  m.def("sdklog_sink", &sdklog_sink);
  m.def("call_inside_handler", &call_inside_handler);
  m.def("sdklog_gates",
        []() { return py::make_tuple(sensor::sdklog::debug_enabled(), sensor::sdklog::data_enabled()); });
  m.def("probe_args", [](py::args args, py::kwargs kwargs) {
    const auto bound = sensor::glue::bind_arguments<3>(kProbeSignature, args, kwargs);
    py::tuple result(3);
    for (int i = 0; i < 3; ++i) result[i] = bound[i] ? py::reinterpret_borrow<py::object>(bound[i]) : py::none();
    return result;
  });
}
