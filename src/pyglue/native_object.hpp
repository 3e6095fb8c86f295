// The instances of a native type whose state is one C++ value. The value is
// made by the type's __init__, as a Python subclass that calls it expects, or
// by the module for a type that Python does not instantiate; an instance
// without one (made by __new__ alone) refuses every operation instead of
// reading a value that is not there. Instances take weak references and do
// not pickle.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <utility>

namespace sensor::glue {

template <typename Value>
struct NativeObject {
  PyObject_HEAD PyObject* weak_references;
  Value* value;  // owned; null until initialised
};

template <typename Value>
NativeObject<Value>* native_object(PyObject* self) {
  return reinterpret_cast<NativeObject<Value>*>(self);
}

template <typename Value>
void destroy_native(PyObject* self);

// The name of the native type among the classes of `self` (a Python subclass's is not).
template <typename Value>
const char* native_type_name(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  while (type->tp_dealloc != &destroy_native<Value> && type->tp_base != nullptr) type = type->tp_base;
  return type->tp_name;
}

// The value of `self`; ValueError when __init__ has not given it one.
template <typename Value>
Value& value_of(PyObject* self) {
  Value* value = native_object<Value>(self)->value;
  if (value == nullptr) {
    PyErr_Format(PyExc_ValueError, "%s.__init__() was not called", native_type_name<Value>(self));
    throw pybind11::error_already_set();
  }
  return *value;
}

// __init__: gives `self` the value that `make` returns (a std::unique_ptr<Value>).
// A second __init__ raises RuntimeError and leaves the first value in place.
template <typename Value, typename Make>
void initialise(PyObject* self, Make&& make) {
  auto refuse = [self] {
    PyErr_Format(PyExc_RuntimeError, "%s.__init__() was already called", native_type_name<Value>(self));
    throw pybind11::error_already_set();
  };
  if (native_object<Value>(self)->value != nullptr) refuse();
  std::unique_ptr<Value> value = std::forward<Make>(make)();
  // Making it may have released the GIL, and another thread initialised `self` meanwhile.
  if (native_object<Value>(self)->value != nullptr) refuse();
  native_object<Value>(self)->value = value.release();
}

// A new instance of `type` with `value`, for types that Python does not instantiate.
template <typename Value>
pybind11::object make_native(pybind11::handle type, std::unique_ptr<Value> value) {
  auto* cls = reinterpret_cast<PyTypeObject*>(type.ptr());
  PyObject* self = cls->tp_alloc(cls, 0);  // zeroed: no weak references, no value
  if (self == nullptr) throw pybind11::error_already_set();
  native_object<Value>(self)->value = value.release();
  return pybind11::reinterpret_steal<pybind11::object>(self);
}

// tp_clear of a type whose value holds Python objects: the value ends.
template <typename Value>
int clear_native(PyObject* self) {
  delete std::exchange(native_object<Value>(self)->value, nullptr);
  return 0;
}

// tp_dealloc.
template <typename Value>
void destroy_native(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
  if (native_object<Value>(self)->weak_references != nullptr) PyObject_ClearWeakRefs(self);
  delete std::exchange(native_object<Value>(self)->value, nullptr);
  type->tp_free(self);
  Py_DECREF(type);
}

// __getstate__ for the method table: an instance pickles under no protocol. The
// host refuses protocols 2 and up for such a layout by itself; 0 and 1 would
// rebuild an instance without its value.
inline PyObject* refuse_pickling(PyObject* self, PyObject*) {
  PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(self)->tp_name);
  return nullptr;
}

inline constexpr PyMethodDef kRefusePickling{"__getstate__", refuse_pickling, METH_NOARGS, nullptr};

// The type's Py_tp_members: the entry that lets instances take weak references.
template <typename Value>
inline PyMemberDef native_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(NativeObject<Value>, weak_references), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace sensor::glue
