#include "pyglue/coroutine.hpp"

#include "pyglue/capi.hpp"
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
  } SENSOR_PASS_FORCED_UNWIND catch (...) {
    error = std::current_exception();
  }
}

namespace {

// The iterator that `await awaitable` drives, as the host's eval loop finds it.
py::object awaitable_iterator(py::object awaitable) {
  PyObject* object = awaitable.ptr();
  PyTypeObject* type = Py_TYPE(object);
  if (PyCoro_CheckExact(object) || type == coroutine_type()) return awaitable;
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
  PyObject_HEAD
  Coro::Handle handle;  // null once the frame has finished or was closed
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
  } SENSOR_PASS_FORCED_UNWIND catch (...) {
    pybind11::detail::try_translate_exceptions();
  }
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    PyObject* replacement = PyErr_GetRaisedException();
    PyException_SetCause(replacement, Py_NewRef(cause));
    PyException_SetContext(replacement, cause);
    PyErr_SetRaisedException(replacement);
  }
}

// The value a finished delegate's throw() or close() carried out in StopIteration.
bool take_stop_iteration_value(py::object& value) {
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return false;
  PyObject* stop = PyErr_GetRaisedException();
  PyObject* carried = PyObject_GetAttrString(stop, "value");
  Py_DECREF(stop);
  if (carried == nullptr) throw py::error_already_set();
  value = py::reinterpret_steal<py::object>(carried);
  return true;
}

void store_delegate_error(detail::CoroPromise& promise) {
  py::object value;
  if (take_stop_iteration_value(value)) {
    promise.resume.value = std::move(value);
  } else {
    promise.resume.error.emplace();  // fetches the current Python error
  }
}

enum class Mode { Normal, Closing };

// Runs the frame until it yields through an awaitable or finishes. The GIL is held.
PySendResult run_frame(CoroObject* self, PyObject** out, Mode mode) {
  for (;;) {
    self->running = true;
    self->handle.resume();
    self->running = false;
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
    PyObject* yielded = nullptr;
    const PySendResult sent = PyIter_Send(promise.delegate.ptr(), Py_None, &yielded);
    if (sent == PYGEN_NEXT) {
      *out = yielded;
      return PYGEN_NEXT;
    }
    promise.delegate = py::object();
    if (sent == PYGEN_RETURN) {
      promise.resume.value = py::reinterpret_steal<py::object>(yielded);
    } else {
      store_delegate_error(promise);
    }
  }
}

bool refuse_if_running(CoroObject* self) {
  if (!self->running) return false;
  PyErr_SetString(PyExc_ValueError, "coroutine already executing");
  return true;
}

PySendResult coro_am_send(PyObject* object, PyObject* arg, PyObject** out) {
  CoroObject* self = as_coro(object);
  *out = nullptr;
  if (refuse_if_running(self)) return PYGEN_ERROR;
  if (!self->handle) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
  }
  return guarded(PYGEN_ERROR, [&]() -> PySendResult {
    if (!self->started) {
      if (arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
      }
      self->started = true;
      return run_frame(self, out, Mode::Normal);
    }
    detail::CoroPromise& promise = self->handle.promise();
    PyObject* yielded = nullptr;
    const PySendResult sent = PyIter_Send(promise.delegate.ptr(), arg, &yielded);
    if (sent == PYGEN_NEXT) {
      *out = yielded;
      return PYGEN_NEXT;
    }
    promise.delegate = py::object();
    if (sent == PYGEN_RETURN) {
      promise.resume.value = py::reinterpret_steal<py::object>(yielded);
    } else {
      store_delegate_error(promise);
    }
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

// throw(exc) or the legacy throw(type[, value[, traceback]]): the exception instance to deliver.
PyObject* exception_from_throw_args(PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
    return nullptr;
  }
  PyObject* type_or_value = args[0];
  if (PyExceptionInstance_Check(type_or_value)) {
    if (nargs > 1 && args[1] != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    return Py_NewRef(type_or_value);
  }
  if (PyExceptionClass_Check(type_or_value)) {
    PyObject* value = nargs > 1 ? args[1] : Py_None;
    return value == Py_None ? PyObject_CallNoArgs(type_or_value) : PyObject_CallOneArg(type_or_value, value);
  }
  PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
               Py_TYPE(type_or_value)->tp_name);
  return nullptr;
}

// Delivers `exception` at the frame's suspension point: to the awaited object first when it can take it.
PySendResult throw_into(CoroObject* self, PyObject* exception, PyObject** out, Mode mode) {
  return guarded(PYGEN_ERROR, [&]() -> PySendResult {
    detail::CoroPromise& promise = self->handle.promise();
    py::object delegate = std::move(promise.delegate);
    promise.delegate = py::object();
    if (delegate) {
      const char* method = mode == Mode::Closing ? "close" : "throw";
      py::object bound = py::reinterpret_steal<py::object>(PyObject_GetAttrString(delegate.ptr(), method));
      if (!bound) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
      } else if (mode == Mode::Closing) {
        PyObject* closed = PyObject_CallNoArgs(bound.ptr());
        if (closed == nullptr) {
          store_delegate_error(promise);
          return run_frame(self, out, mode);
        }
        Py_DECREF(closed);
      } else {
        PyObject* yielded = PyObject_CallOneArg(bound.ptr(), exception);
        if (yielded != nullptr) {
          promise.delegate = std::move(delegate);
          *out = yielded;
          return PYGEN_NEXT;
        }
        store_delegate_error(promise);
        return run_frame(self, out, mode);
      }
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
    promise.resume.error.emplace();
    return run_frame(self, out, mode);
  });
}

PyObject* coro_throw(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
  CoroObject* self = as_coro(object);
  if (refuse_if_running(self)) return nullptr;
  PyObject* exception = exception_from_throw_args(args, nargs);
  if (exception == nullptr) return nullptr;
  if (!self->handle || !self->started) {
    // Nothing can catch it: the host raises it at once and the coroutine is over.
    destroy_frame(self);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
    Py_DECREF(exception);
    return nullptr;
  }
  PyObject* result = nullptr;
  const PySendResult status = throw_into(self, exception, &result, Mode::Normal);
  Py_DECREF(exception);
  return send_result_to_python(status, result);
}

PyObject* coro_close(PyObject* object, PyObject*) {
  CoroObject* self = as_coro(object);
  if (refuse_if_running(self)) return nullptr;
  if (!self->handle || !self->started) {
    destroy_frame(self);
    Py_RETURN_NONE;
  }
  PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
  if (exit == nullptr) return nullptr;
  PyObject* result = nullptr;
  const PySendResult status = throw_into(self, exit, &result, Mode::Closing);
  Py_DECREF(exit);
  if (status == PYGEN_RETURN) {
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

void coro_dealloc(PyObject* object) {
  CoroObject* self = as_coro(object);
  PyObject_GC_UnTrack(object);
  if (PyObject_CallFinalizerFromDealloc(object) < 0) return;  // resurrected
  if (self->weakrefs != nullptr) PyObject_ClearWeakRefs(object);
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
  py::module_::import("collections.abc").attr("Coroutine").attr("register")(py::handle(type));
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
