#include "cleanup_lock.hpp"

#include <memory>

#include "core/worker/handover_lock.hpp"
#include "host.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/host_calls.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/native_object.hpp"
#include "pyglue/native_type.hpp"

namespace sensor::tarnik {

namespace {

// One waiting acquire: its loop and the future it awaits there. Touched with the GIL only.
struct Waiter {
  py::object loop;
  py::object future;
};

using WaiterPtr = std::shared_ptr<Waiter>;
using LockState = core::worker::HandoverLock<WaiterPtr>;
// Coroutines keep the state through a suspension.
using SharedLock = std::shared_ptr<LockState>;

PyObject* g_lock_type = nullptr;  // made once with the module

// The holder lets go: the lock goes to the next waiter whose loop still takes
// callbacks, or becomes free. The GIL is held.
void hand_on(const SharedLock& lock, bool by_holder);

// On the waiter's own loop: the lock is the waiter's, unless its wait has ended meanwhile.
void grant(const SharedLock& lock, const WaiterPtr& waiter) {
  if (glue::future_done(waiter->future)) {
    hand_on(lock, false);
    return;
  }
  glue::set_result(waiter->future, py::bool_(true));
}

void hand_on(const SharedLock& lock, bool by_holder) {
  for (;;) {
    auto released = lock->release();
    if (!released.was_held) {
      if (by_holder) glue::raise_error(PyExc_RuntimeError, "Lock is not acquired.");
      return;
    }
    if (!released.next) return;
    const WaiterPtr next = std::move(*released.next);
    py::cpp_function tell([lock, next] { grant(lock, next); });
    try {
      glue::call_soon_threadsafe(next->loop, tell);
      return;
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_RuntimeError)) throw;  // a closed loop: its waiter is gone
    }
  }
}

glue::Coro acquire(SharedLock lock) {
  const py::object loop = glue::call(host().get_running_loop);
  auto waiter = std::make_shared<Waiter>(Waiter{loop, glue::create_future(loop)});
  if (lock->acquire_or_queue(waiter)) co_return py::bool_(true);
  try {
    co_await waiter->future;
  } catch (py::error_already_set&) {
    // Cancelled: a lock that came meanwhile goes on to the next waiter; a waiter
    // still queued leaves the queue; else the grant on its way will pass it on.
    const bool granted = glue::future_done(waiter->future) && !glue::future_cancelled(waiter->future);
    if (granted) {
      hand_on(lock, false);
    } else {
      lock->withdraw(waiter);
    }
    throw;
  }
  co_return py::bool_(true);
}

glue::Coro release_after(SharedLock lock) {
  hand_on(lock, true);
  co_return py::none();
}

SharedLock& state_of(PyObject* self) { return glue::value_of<SharedLock>(self); }

constexpr glue::Constructor<0> kConstructor{
    "_CleanupLock", {}, "A lock for coroutines of any event loop, served first come first served."};

int lock_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return glue::guarded<int>(-1, [&] {
    glue::bind_arguments<0>(kConstructor.signature(), args, kwargs);
    glue::initialise<SharedLock>(self, [] { return std::make_unique<SharedLock>(std::make_shared<LockState>()); });
    return 0;
  });
}

py::object acquire_method(PyObject* self) { return acquire(state_of(self)).named("_CleanupLock.acquire").to_python(); }

py::object release_method(PyObject* self) {
  hand_on(state_of(self), true);
  return py::none();
}

py::object locked(PyObject* self) { return py::bool_(state_of(self)->held()); }

py::object aexit(PyObject* self, glue::Arguments<3>) {
  return release_after(state_of(self)).named("_CleanupLock.__aexit__").to_python();
}

PyMethodDef kMethods[] = {
    glue::declare_method<&acquire_method>(
        "acquire", "A coroutine that waits for the lock, first come first served, and gives True once it holds it."),
    glue::declare_method<&release_method>(
        "release", "Lets go of the lock: the next waiter gets it on its own loop. RuntimeError when it is not held."),
    glue::declare_method<&locked>("locked", "Whether the lock is held."),
    glue::declare_method<&acquire_method>("__aenter__", "acquire()."),
    glue::declare_method<&aexit>("__aexit__", {"exc_type", "exc", "tb"}, "release()."),
    glue::kRefusePickling,
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_init, reinterpret_cast<void*>(lock_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(glue::destroy_native<SharedLock>)},
    {Py_tp_methods, kMethods},
    {Py_tp_members, glue::native_members<SharedLock>},
    {Py_tp_doc, const_cast<char*>(kConstructor.type_doc())},
    {0, nullptr},
};

PyType_Spec kSpec = {"sensor.tarnik._CleanupLock", sizeof(glue::NativeObject<SharedLock>), 0, Py_TPFLAGS_DEFAULT,
                     kSlots};

}  // namespace

py::object make_cleanup_lock() { return glue::call(g_lock_type); }

glue::Coro holding(py::object lock, glue::Coro body) {
  if (!lock.is_none()) co_await glue::acquire_lock(lock);
  py::object result;
  try {
    result = co_await std::move(body);
  } catch (py::error_already_set&) {
    if (!lock.is_none()) glue::release_lock(lock);
    throw;
  }
  if (!lock.is_none()) glue::release_lock(lock);
  co_return result;
}

void add_cleanup_lock_type(py::module_& module) {
  g_lock_type = glue::add_type(module, kSpec, "_CleanupLock").release().ptr();
}

}  // namespace sensor::tarnik
