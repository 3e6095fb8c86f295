#include "connect_wrapper.hpp"

#include <cstddef>

#include "high_throughput.hpp"
#include "pyglue/capi.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/native_type.hpp"

namespace sensor::fennal {

namespace {

// An object with a __dict__, so that functools.wraps can give it the wrapped
// connect's name and documentation, and a __get__, so that stored on a class it
// binds like a function.
struct ConnectWrapper {
  PyObject_HEAD PyObject* orig_connect;
  PyObject* dict;
  PyObject* weak_references;
};

ConnectWrapper* wrapper_of(PyObject* self) { return reinterpret_cast<ConnectWrapper*>(self); }

PyTypeObject* g_wrapper_type = nullptr;  // lives as long as the process

glue::Coro connect_then_request(py::object orig_connect, py::tuple arguments, py::dict keywords) {
  py::object result = co_await glue::call_with_keywords(orig_connect, arguments, keywords);
  set_high_throughput(arguments[0]);  // a refused request leaves connect's result alone
  co_return result;
}

PyObject* wrapper_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return glue::guarded<PyObject*>(nullptr, [&] {
    if (PyTuple_GET_SIZE(args) == 0) {
      PyErr_SetString(PyExc_TypeError, "patched_connect() missing 1 required positional argument: 'self'");
      throw py::error_already_set();
    }
    // The frame keeps its own keywords across its suspensions, as **kwargs would.
    py::dict keywords;
    if (kwargs != nullptr) {
      PyObject* copy = PyDict_Copy(kwargs);
      if (copy == nullptr) throw py::error_already_set();
      keywords = py::reinterpret_steal<py::dict>(copy);
    }
    return connect_then_request(py::reinterpret_borrow<py::object>(wrapper_of(self)->orig_connect),
                                py::reinterpret_borrow<py::tuple>(args), std::move(keywords))
        .named("patched_connect")
        .to_python()
        .release()
        .ptr();
  });
}

PyObject* wrapper_get(PyObject* self, PyObject* instance, PyObject*) {
  if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(wrapper_of(self)->orig_connect);
  Py_VISIT(wrapper_of(self)->dict);
  return 0;
}

int wrapper_clear(PyObject* self) {
  Py_CLEAR(wrapper_of(self)->orig_connect);
  Py_CLEAR(wrapper_of(self)->dict);
  return 0;
}

void wrapper_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (wrapper_of(self)->weak_references != nullptr) PyObject_ClearWeakRefs(self);
  wrapper_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMemberDef wrapper_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(ConnectWrapper, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(ConnectWrapper, weak_references), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef wrapper_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot wrapper_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(&wrapper_call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(&wrapper_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(&wrapper_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&wrapper_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&wrapper_dealloc)},
    {Py_tp_members, wrapper_members},
    {Py_tp_getset, wrapper_getset},
    {0, nullptr},
};

PyType_Spec wrapper_spec = {
    "sensor.fennal._ConnectWrapper",
    sizeof(ConnectWrapper),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    wrapper_slots,
};

}  // namespace

void add_connect_wrapper_type(py::module_& module) {
  g_wrapper_type =
      reinterpret_cast<PyTypeObject*>(glue::add_type(module, wrapper_spec, "_ConnectWrapper").release().ptr());
}

py::object make_connect_wrapper(py::object orig_connect) {
  PyObject* self = g_wrapper_type->tp_alloc(g_wrapper_type, 0);  // zeroed
  if (self == nullptr) throw py::error_already_set();
  auto wrapper = py::reinterpret_steal<py::object>(self);
  wrapper_of(self)->orig_connect = Py_NewRef(orig_connect.ptr());
  glue::call(glue::call(glue::import_module("functools").attr("wraps"), orig_connect), wrapper);
  glue::call(glue::import_module("inspect").attr("markcoroutinefunction"), wrapper);
  return wrapper;
}

}  // namespace sensor::fennal
