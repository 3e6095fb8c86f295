#include "pyglue/coroutine.hpp"

#include "pyglue/capi.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/forced_unwind.hpp"

#include <pybind11/detail/exception_translation.h>

#include <string_view>

namespace sensor::glue {

namespace detail {

void PyAwaiter::await_suspend(std::coroutine_handle<>) noexcept { promise_.delegate = std::move(iterator_); }

py::object PyAwaiter::await_resume() {
  ResumeSlot slot = std::move(promise_.resume);
  promise_.resume = ResumeSlot{};
  if (slot.error) throw std::move(*slot.error);
  return slot.value ? std::move(slot.value) : py::none();
}

Coro CoroPromise::get_return_object() noexcept { return Coro(Coro::Handle::from_promise(*this)); }

void CoroPromise::unhandled_exception() {
  try {
    throw;
  }
  SENSOR_PASS_FORCED_UNWIND catch (...) { error = std::current_exception(); }
}

namespace {

// A generator made awaitable by types.coroutine: the host awaits it as it is.
bool is_iterable_coroutine(PyObject* object) {
  if (!PyGen_CheckExact(object)) return false;
  PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(object));
  const bool iterable = (code->co_flags & CO_ITERABLE_COROUTINE) != 0;
  Py_DECREF(code);
  return iterable;
}

// The iterator that `await awaitable` drives, as the host's eval loop finds it.
py::object awaitable_iterator(py::object awaitable) {
  PyObject* object = awaitable.ptr();
  PyTypeObject* type = Py_TYPE(object);
  if (PyCoro_CheckExact(object) || type == coroutine_type() || is_iterable_coroutine(object)) return awaitable;
  unaryfunc await_slot = type->tp_as_async != nullptr ? type->tp_as_async->am_await : nullptr;
  if (await_slot == nullptr) {
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", type->tp_name);
    throw py::error_already_set();
  }
  PyObject* iterator = await_slot(object);
  if (iterator == nullptr) throw py::error_already_set();
  if (PyCoro_CheckExact(iterator) || !PyIter_Check(iterator)) {
    PyErr_Format(PyExc_TypeError, "__await__() returned %s of type '%.100s'",
                 PyCoro_CheckExact(iterator) ? "a coroutine" : "non-iterator", Py_TYPE(iterator)->tp_name);
    Py_DECREF(iterator);
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(iterator);
}

}  // namespace

PyAwaiter CoroPromise::await_transform(py::object awaitable) {
  return PyAwaiter(*this, awaitable_iterator(std::move(awaitable)));
}

PyAwaiter CoroPromise::await_transform(Coro&& other) { return PyAwaiter(*this, std::move(other).to_python()); }

}  // namespace detail

namespace {

struct CoroObject {
  PyObject_HEAD Coro::Handle handle;  // null once the frame has finished or was closed
  bool started;
  bool running;
  PyObject* weakrefs;
};

CoroObject* as_coro(PyObject* object) { return reinterpret_cast<CoroObject*>(object); }

void destroy_frame(CoroObject* self) {
  if (self->handle) std::exchange(self->handle, {}).destroy();
}

// Sets the Python error for an exception that left the frame. StopIteration
// cannot leave a coroutine, as in the host.
void raise_frame_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    e.restore();
  }
  SENSOR_PASS_FORCED_UNWIND catch (...) { pybind11::detail::try_translate_exceptions(); }
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    PyObject* replacement = PyErr_GetRaisedException();
    PyException_SetCause(replacement, Py_NewRef(cause));
    PyException_SetContext(replacement, cause);
    PyErr_SetRaisedException(replacement);
  }
}

// The awaited object's outcome for the frame: the value a StopIteration carries,
// or the pending error, to be thrown at the co_await.
void store_delegate_error(detail::CoroPromise& promise) {
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyObject* stop = PyErr_GetRaisedException();
    PyObject* carried = PyObject_GetAttrString(stop, "value");
    Py_DECREF(stop);
    if (carried != nullptr) {
      promise.resume.value = py::reinterpret_steal<py::object>(carried);
      return;
    }
  }
  promise.resume.error.emplace();  // fetches the current Python error
}

// Steps the awaited object with `value`. True when it yielded (*out is set);
// otherwise it is done and its outcome waits in the resume slot.
bool send_to_delegate(detail::CoroPromise& promise, PyObject* value, PyObject** out) {
  py::object delegate = promise.delegate;  // kept alive while it runs
  PyObject* yielded = nullptr;
  const PySendResult sent = send_parking(delegate.ptr(), value, &yielded);
  if (sent == PYGEN_NEXT) {
    *out = yielded;
    return true;
  }
  promise.delegate = py::object();
  if (sent == PYGEN_RETURN) {
    promise.resume.value = py::reinterpret_steal<py::object>(yielded);
  } else {
    store_delegate_error(promise);
  }
  return false;
}

enum class Mode { Normal, Closing };

// Runs the frame until it yields through an awaitable or finishes. The GIL is held.
PySendResult run_frame(CoroObject* self, PyObject** out, Mode mode) {
  for (;;) {
    self->handle.resume();
    detail::CoroPromise& promise = self->handle.promise();
    if (self->handle.done()) {
      std::exception_ptr error = std::exchange(promise.error, nullptr);
      py::object result = std::move(promise.result);
      destroy_frame(self);
      if (error) {
        raise_frame_error(error);
        return PYGEN_ERROR;
      }
      *out = result ? result.release().ptr() : Py_NewRef(Py_None);
      return PYGEN_RETURN;
    }
    if (mode == Mode::Closing) {
      // The frame caught GeneratorExit and awaited again.
      py::object delegate = std::move(promise.delegate);
      destroy_frame(self);
      PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
      return PYGEN_ERROR;
    }
    if (send_to_delegate(promise, Py_None, out)) return PYGEN_NEXT;
  }
}

// One step of the coroutine: like the host, it counts as executing for the
// whole step, the awaited object's part included, so that nothing re-enters it
// meanwhile; and nested coroutines are bounded by the host's recursion limit
// instead of the C stack.
template <typename Body>
PySendResult step(CoroObject* self, Body&& body) {
  if (self->running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return PYGEN_ERROR;
  }
  if (Py_EnterRecursiveCall(" while running a coroutine")) return PYGEN_ERROR;
  self->running = true;
  const PySendResult status = guarded(PYGEN_ERROR, std::forward<Body>(body));
  self->running = false;
  Py_LeaveRecursiveCall();
  return status;
}

PyObject* raise_reused() {
  PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
  return nullptr;
}

PySendResult coro_am_send(PyObject* object, PyObject* arg, PyObject** out) {
  CoroObject* self = as_coro(object);
  *out = nullptr;
  if (!self->running && !self->handle) {
    raise_reused();
    return PYGEN_ERROR;
  }
  return step(self, [&]() -> PySendResult {
    if (!self->started) {
      if (arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
      }
      self->started = true;
      return run_frame(self, out, Mode::Normal);
    }
    detail::CoroPromise& promise = self->handle.promise();
    if (!promise.delegate) {  // cleared by the collector
      PyErr_SetString(PyExc_RuntimeError, "coroutine lost the object it awaited");
      return PYGEN_ERROR;
    }
    if (send_to_delegate(promise, arg, out)) return PYGEN_NEXT;
    return run_frame(self, out, Mode::Normal);
  });
}

// Python-level results of am_send: a yielded value is returned, a return value
// becomes StopIteration(value).
PyObject* send_result_to_python(PySendResult status, PyObject* result) {
  if (status == PYGEN_NEXT) return result;
  if (status == PYGEN_RETURN) {
    if (result == Py_None) {
      PyErr_SetNone(PyExc_StopIteration);
    } else {
      // exit-safety: allow, the host's own exception class runs no Python code
      PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, result);
      if (stop != nullptr) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
      }
    }
    Py_DECREF(result);
  }
  return nullptr;
}

PyObject* coro_send(PyObject* object, PyObject* arg) {
  PyObject* result = nullptr;
  const PySendResult status = coro_am_send(object, arg, &result);
  return send_result_to_python(status, result);
}

PyObject* coro_iternext(PyObject* object) {
  PyObject* result = nullptr;
  const PySendResult status = coro_am_send(object, Py_None, &result);
  if (status == PYGEN_RETURN && result == Py_None) {  // tp_iternext may end without setting StopIteration
    Py_DECREF(result);
    return nullptr;
  }
  return send_result_to_python(status, result);
}

// throw(exc), or the deprecated throw(type[, value[, traceback]]), as the
// caller gave it. The awaited object receives it as it is; the frame receives
// the exception instance that it stands for.
struct Thrown {
  PyObject* const* args;
  Py_ssize_t nargs;
};

bool check_throw_arguments(Py_ssize_t nargs) {
  if (nargs < 1) {
    PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
    return false;
  }
  if (nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
    return false;
  }
  return nargs == 1 || PyErr_WarnEx(PyExc_DeprecationWarning,
                                    "the (type, exc, tb) signature of throw() is deprecated, "
                                    "use the single-arg signature instead.",
                                    1) == 0;
}

// The exception instance, checked and normalised as the host does; null with the error set.
PyObject* exception_of(Thrown thrown) {
  PyObject* type_or_value = thrown.args[0];
  PyObject* value = thrown.nargs > 1 ? thrown.args[1] : nullptr;
  PyObject* traceback = thrown.nargs > 2 && thrown.args[2] != Py_None ? thrown.args[2] : nullptr;
  if (traceback != nullptr && !PyTraceBack_Check(traceback)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return nullptr;
  }
  PyObject* exception = nullptr;
  if (PyExceptionClass_Check(type_or_value)) {
    PyObject* type = Py_NewRef(type_or_value);
    PyObject* given_traceback = Py_XNewRef(traceback);
    exception = Py_XNewRef(value);
    PyErr_NormalizeException(&type, &exception, &given_traceback);
    Py_XDECREF(type);
    Py_XDECREF(given_traceback);
  } else if (PyExceptionInstance_Check(type_or_value)) {
    if (value != nullptr && value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    exception = Py_NewRef(type_or_value);
  } else {
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(type_or_value)->tp_name);
    return nullptr;
  }
  if (traceback != nullptr && PyException_SetTraceback(exception, traceback) < 0) {
    Py_DECREF(exception);
    return nullptr;
  }
  return exception;
}

// Sets the Python error that `thrown` stands for; false when it is not an exception.
bool raise_thrown(Thrown thrown) {
  PyObject* exception = exception_of(thrown);
  if (exception == nullptr) return false;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
  Py_DECREF(exception);
  return true;
}

// The awaited object's method `name`: null when it has none. A lookup that fails
// otherwise raises, except for close, which the host reports and skips.
py::object delegate_method(py::handle delegate, const char* name, bool report_failure) {
  PyObject* method = PyObject_GetAttrString(delegate.ptr(), name);
  if (method != nullptr) return py::reinterpret_steal<py::object>(method);
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
  } else if (report_failure) {
    PyErr_WriteUnraisable(delegate.ptr());
  } else {
    throw py::error_already_set();
  }
  return py::object();
}

PyObject* coro_close(PyObject* object, PyObject*);

// Closes the awaited object: what its close() returned (None when it has none), or null.
PyObject* close_delegate(py::handle delegate) {
  if (Py_TYPE(delegate.ptr()) == coroutine_type()) return coro_close(delegate.ptr(), nullptr);  // as the host does
  py::object close = delegate_method(delegate, "close", true);
  return close ? vectorcall_parking(close.ptr(), nullptr, 0, nullptr) : Py_NewRef(Py_None);
}

// Delivers `thrown` at the frame's suspension point, as the host's `yield from`
// does: a GeneratorExit closes the awaited object, anything else is thrown into
// it first when it can take it.
PySendResult throw_into(CoroObject* self, Thrown thrown, PyObject** out, Mode mode) {
  detail::CoroPromise& promise = self->handle.promise();
  py::object delegate = promise.delegate;
  if (delegate) {
    if (mode == Mode::Closing || PyErr_GivenExceptionMatches(thrown.args[0], PyExc_GeneratorExit)) {
      promise.delegate = py::object();
      PyObject* closed = close_delegate(delegate);
      if (closed == nullptr) {  // the frame gets the failure instead
        promise.resume.error.emplace();
        return run_frame(self, out, mode);
      }
      Py_DECREF(closed);
    } else if (py::object thrower = delegate_method(delegate, "throw", false)) {
      const auto nargs = static_cast<std::size_t>(thrown.nargs);
      PyObject* yielded = vectorcall_parking(thrower.ptr(), thrown.args, nargs, nullptr);
      if (yielded != nullptr) {
        *out = yielded;
        return PYGEN_NEXT;
      }
      promise.delegate = py::object();
      store_delegate_error(promise);
      return run_frame(self, out, mode);
    }
  }
  if (!raise_thrown(thrown)) return PYGEN_ERROR;  // the frame stays where it is
  promise.delegate = py::object();
  promise.resume.error.emplace();
  return run_frame(self, out, mode);
}

PyObject* coro_throw(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
  CoroObject* self = as_coro(object);
  if (!check_throw_arguments(nargs)) return nullptr;
  const Thrown thrown{args, nargs};
  if (!self->running && (!self->handle || !self->started)) {
    if (!raise_thrown(thrown)) return nullptr;
    if (!self->handle) {
      PyErr_Clear();
      return raise_reused();
    }
    // Nothing can catch it: the host raises it at once and the coroutine is over.
    destroy_frame(self);
    return nullptr;
  }
  PyObject* result = nullptr;
  const PySendResult status =
      step(self, [&]() -> PySendResult { return throw_into(self, thrown, &result, Mode::Normal); });
  return send_result_to_python(status, result);
}

PyObject* coro_close(PyObject* object, PyObject*) {
  CoroObject* self = as_coro(object);
  if (!self->running && (!self->handle || !self->started)) {
    destroy_frame(self);
    Py_RETURN_NONE;
  }
  PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);  // exit-safety: allow, the host's own class
  if (exit == nullptr) return nullptr;
  py::object owned = py::reinterpret_steal<py::object>(exit);
  PyObject* result = nullptr;
  const PySendResult status =
      step(self, [&]() -> PySendResult { return throw_into(self, Thrown{&exit, 1}, &result, Mode::Closing); });
  if (status != PYGEN_ERROR) {  // returned while closing (a frame that awaits again is refused by run_frame)
    Py_DECREF(result);
    Py_RETURN_NONE;
  }
  if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

PyObject* coro_await(PyObject* object) { return Py_NewRef(object); }

void coro_finalize(PyObject* object) {
  CoroObject* self = as_coro(object);
  if (!self->handle) return;
  if (!self->started) {
    destroy_frame(self);
    return;
  }
  PyObject* saved = PyErr_GetRaisedException();
  PyObject* closed = coro_close(object, nullptr);
  if (closed == nullptr) {
    PyErr_WriteUnraisable(object);
  } else {
    Py_DECREF(closed);
  }
  PyErr_SetRaisedException(saved);
}

int coro_traverse(PyObject* object, visitproc visit, void* arg) {
  CoroObject* self = as_coro(object);
  Py_VISIT(Py_TYPE(object));
  if (self->handle) {
    detail::CoroPromise& promise = self->handle.promise();
    Py_VISIT(promise.delegate.ptr());
    Py_VISIT(promise.result.ptr());
    Py_VISIT(promise.resume.value.ptr());
  }
  return 0;
}

int coro_clear(PyObject* object) {
  CoroObject* self = as_coro(object);
  if (self->handle) {
    detail::CoroPromise& promise = self->handle.promise();
    // Breaking the cycle through the awaited object is enough for the collector.
    py::object delegate = std::move(promise.delegate);
    promise.delegate = py::object();
  }
  return 0;
}

// As the host's own coroutines: weak references go first, and the finaliser
// runs on a tracked object, so that one it resurrects stays collectable.
void coro_dealloc(PyObject* object) {
  CoroObject* self = as_coro(object);
  PyObject_GC_UnTrack(object);
  if (self->weakrefs != nullptr) PyObject_ClearWeakRefs(object);
  PyObject_GC_Track(object);
  if (PyObject_CallFinalizerFromDealloc(object) < 0) return;  // resurrected
  PyObject_GC_UnTrack(object);
  destroy_frame(self);
  PyTypeObject* type = Py_TYPE(object);
  type->tp_free(object);
  Py_DECREF(type);
}

std::string_view qualname_of(CoroObject* self) {
  if (!self->handle) return "coroutine";
  return self->handle.promise().qualname;
}

// The names live in the frame; a finished coroutine keeps only its type's name.
PyObject* coro_get_qualname(PyObject* object, void*) {
  const std::string_view name = qualname_of(as_coro(object));
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

PyObject* coro_get_name(PyObject* object, void*) {
  std::string_view name = qualname_of(as_coro(object));
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

PyObject* coro_get_running(PyObject* object, void*) { return PyBool_FromLong(as_coro(object)->running); }

PyObject* coro_get_await(PyObject* object, void*) {
  CoroObject* self = as_coro(object);
  if (!self->handle || !self->handle.promise().delegate) Py_RETURN_NONE;
  return Py_NewRef(self->handle.promise().delegate.ptr());
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(value) -> resume the coroutine with value"},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(exception) -> raise the exception at the awaiting point"},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit at the awaiting point"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", coro_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", coro_get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* make_coroutine_type() {
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
      {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
      {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
      {Py_am_await, reinterpret_cast<void*>(coro_await)},
      {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
      {Py_tp_methods, coro_methods},
      {Py_tp_getset, coro_getset},
      {Py_tp_members, coro_members},
      {Py_tp_doc, const_cast<char*>("A coroutine implemented in C++.")},
      {0, nullptr},
  };
  PyType_Spec type_spec = {
      "sensor.Coroutine",
      static_cast<int>(sizeof(CoroObject)),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
      slots,
  };
  PyObject* type = PyType_FromSpec(&type_spec);
  if (type == nullptr) throw py::error_already_set();
  // Coroutine ABC recognises the type by its methods; registering makes it explicit.
  call_method(import_module("collections.abc").attr("Coroutine"), "register", py::handle(type));
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

namespace {
PyTypeObject* g_coroutine_type = nullptr;  // lives as long as the process
}  // namespace

void initialize_coroutine_type() {
  if (g_coroutine_type == nullptr) g_coroutine_type = make_coroutine_type();
}

PyTypeObject* coroutine_type() { return g_coroutine_type; }

Coro& Coro::operator=(Coro&& other) noexcept {
  if (this != &other) {
    if (handle_) handle_.destroy();
    handle_ = std::exchange(other.handle_, {});
  }
  return *this;
}

Coro::~Coro() {
  if (handle_) handle_.destroy();
}

Coro Coro::named(std::string qualname) && {
  if (handle_) handle_.promise().qualname = std::move(qualname);
  return std::move(*this);
}

py::object Coro::to_python() && {
  PyTypeObject* type = coroutine_type();
  CoroObject* self = PyObject_GC_New(CoroObject, type);
  if (self == nullptr) throw py::error_already_set();
  self->handle = std::exchange(handle_, {});
  self->started = false;
  self->running = false;
  self->weakrefs = nullptr;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(self));
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

}  // namespace sensor::glue
