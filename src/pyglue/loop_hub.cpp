/*
 * A registry maps each loop's address to a weak LoopHub. post and complete queue a task under the
 * mutex, and only the first task since the last drain schedules drain_ on the loop through
 * call_soon_threadsafe. drain swaps the whole queue out and runs it on the loop's thread. Futures
 * are kept in futures_ by id, and take_future removes each one, so an id is settled at most once.
 * A failed wake closes the queue, and post then returns false.
 */
#include "pyglue/loop_hub.hpp"

#include "pyglue/exit_safe.hpp"
#include "pyglue/forced_unwind.hpp"

#include <pybind11/detail/exception_translation.h>

#include <algorithm>

namespace sensor::glue {

namespace {

// Hubs by loop. A weak entry: the hub lives as long as some producer holds it.
std::unordered_map<PyObject*, std::weak_ptr<LoopHub>>& registry() {  // GIL held
  // Made with new and never deleted, so no destructor runs for the map at process exit.
  static auto* hubs = new std::unordered_map<PyObject*, std::weak_ptr<LoopHub>>();
  return *hubs;
}

// Only inside a catch block: the active exception is rethrown, and a C++ one goes through
// pybind11's translators, which set the Python error fetched here.
py::object current_exception_object() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    return e.value();
  }
  SENSOR_PASS_FORCED_UNWIND catch (...) {
    pybind11::detail::try_translate_exceptions();
    py::error_already_set translated;
    return translated.value();
  }
}

}  // namespace

std::shared_ptr<LoopHub> LoopHub::of(py::handle loop) {
  auto& hubs = registry();
  // Expired entries are swept on each lookup.
  std::erase_if(hubs, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = hubs.find(loop.ptr()); it != hubs.end()) {
    if (auto hub = it->second.lock()) {
      // The address may belong to a newer loop after the old one was freed.
      if (PyWeakref_GetObject(hub->loop_ref_) == loop.ptr()) return hub;
    }
  }
  std::shared_ptr<LoopHub> hub(new LoopHub(kDefaultCapacity));
  PyObject* ref = PyWeakref_NewRef(loop.ptr(), nullptr);
  if (ref == nullptr) throw py::error_already_set();
  hub->loop_ref_ = ref;
  std::weak_ptr<LoopHub> weak = hub;
  // drain_ holds only a weak pointer, so the callable queued on the loop does not keep the hub
  // alive; a drain after the hub is gone does nothing.
  hub->drain_ = py::cpp_function([weak]() {
                  if (auto alive = weak.lock()) alive->drain();
                })
                    .release()
                    .ptr();
  hubs[loop.ptr()] = hub;
  return hub;
}

LoopHub::~LoopHub() {
  // Python references go with the GIL, or are left behind once the interpreter is going away.
  auto* futures = new std::unordered_map<std::uint64_t, py::object>(std::move(futures_));
  PyObject* loop_ref = loop_ref_;
  PyObject* drain = drain_;
  // futures_ was moved to the heap so that its objects end here under the GIL, not with the
  // members after this body; if the lambda does not run, they are leaked.
  with_gil_if_alive([&]() {
    delete futures;
    futures = nullptr;
    Py_XDECREF(loop_ref);
    Py_XDECREF(drain);
  });
}

bool LoopHub::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool LoopHub::post(Task task) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(task));
    // Only a post that finds no drain scheduled wakes the loop, so a burst of 100 posts costs one
    // call_soon_threadsafe.
    wake = !wake_pending_;
    wake_pending_ = true;
  }
  // The GIL is taken after the mutex is released.
  return wake ? wake_loop() : true;
}

bool LoopHub::wake_loop() {
  if (!host_usable() && !PyGILState_Check()) {
    close_queue();
    return false;
  }
  bool woken = false;
  with_gil_if_alive([&]() {
    PyObject* loop = PyWeakref_GetObject(loop_ref_);
    if (loop == nullptr || loop == Py_None) return;
    try {
      call_method(loop, "call_soon_threadsafe", py::handle(drain_));
      woken = true;
    } catch (py::error_already_set&) {
      // "Event loop is closed": nothing will ever drain this queue.
    }
  });
  // Any failure to schedule the drain closes the queue for good.
  if (!woken) close_queue();
  return woken;
}

void LoopHub::close_queue() {
  std::vector<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // The dropped tasks are destroyed after the lock is released.
    dropped.swap(queue_);
  }
}

void LoopHub::drain() {
  std::vector<Task> batch;
  {
    // Producers hold the mutex only to queue: the loop keeps its GIL unless one is inside.
    auto lock = lock_holding_gil(mutex_);
    batch.swap(queue_);
    // Clearing this together with the swap means that the next post schedules a new drain.
    wake_pending_ = false;
  }
  for (Task& task : batch) {
    try {
      task();
    } catch (py::error_already_set& e) {
      // A failing task is reported as unraisable, and the rest of the batch still runs.
      e.discard_as_unraisable("sensor loop hub task");
    }
    SENSOR_PASS_FORCED_UNWIND catch (...) {
      pybind11::detail::try_translate_exceptions();
      PyErr_WriteUnraisable(nullptr);
    }
  }
}

LoopHub::PendingFuture LoopHub::create_future() {
  PyObject* loop = PyWeakref_GetObject(loop_ref_);
  if (loop == nullptr || loop == Py_None) throw std::runtime_error("the event loop is gone");
  if (futures_.size() >= next_sweep_) {
    forget_done_futures();
    // Example: at 1024 entries the done ones are swept; if 700 are still pending, the next sweep
    // comes at 1400.
    next_sweep_ = std::max(kSweepThreshold, 2 * futures_.size());
  }
  py::object future = call_method(loop, "create_future");
  const std::uint64_t id = next_future_id_++;
  futures_.emplace(id, future);
  return {id, std::move(future)};
}

void LoopHub::forget_done_futures() {
  std::erase_if(futures_, [](const auto& entry) { return call_method(entry.second, "done").template cast<bool>(); });
}

bool LoopHub::complete(std::uint64_t id, std::function<py::object()> make_value) {
  // A raw this suffices: the task lives in this hub's queue, and drain runs it while holding the
  // hub.
  return post([this, id, make_value = std::move(make_value)]() { settle(id, make_value); });
}

py::object LoopHub::take_future(std::uint64_t id) {
  auto it = futures_.find(id);
  if (it == futures_.end()) return py::object();
  py::object future = std::move(it->second);
  futures_.erase(it);
  return future;
}

void LoopHub::forget(std::uint64_t id) {
  const py::object future = take_future(id);
  // Removed first, so a complete() already queued for this id finds nothing.
  if (future && !call_method(future, "done").cast<bool>()) call_method(future, "cancel");
}

void LoopHub::settle(std::uint64_t id, const std::function<py::object()>& make_value) {
  py::object future = take_future(id);
  // A future that its awaiter cancelled is left alone, since set_result would raise on it.
  if (!future || call_method(future, "done").cast<bool>()) return;
  try {
    call_method(future, "set_result", make_value());
  }
  SENSOR_PASS_FORCED_UNWIND catch (...) { call_method(future, "set_exception", current_exception_object()); }
}

}  // namespace sensor::glue
