/*
 * Builds a callable heap type, sensor.StatefulFunction, which carries a state object and a dict,
 * is collected as garbage and binds like a Python function. new_stateful_function makes one from a
 * vectorcall entry and a state, and state_of_function hands that state back to the entry. The file
 * also sets attributes and then marks a class. It turns vectorcall arguments into a tuple and a
 * dict, which a wrapping coroutine receives once an instance is found.
 */
#include "pyglue/foreign_method.hpp"

#include "pyglue/arguments.hpp"

#include <cstddef>

namespace sensor::glue {

namespace {

// The host finds the call entry, the instance dict and the weak-reference list through the offsets
// that function_members publishes for this layout.
struct StatefulFunctionObject {
  PyObject_HEAD vectorcallfunc vectorcall;  // the body's entry
  PyObject* state;
  PyObject* dict;
  PyObject* weak_references;
};

StatefulFunctionObject* function_of(PyObject* self) { return reinterpret_cast<StatefulFunctionObject*>(self); }

// As a function's: looked up on a class it is itself, on an instance a bound method.
PyObject* function_get(PyObject* self, PyObject* instance, PyObject*) {
  // A null or None instance means a lookup on the class, which returns the function itself; on
  // obj, obj.f becomes a bound method that passes obj first.
  if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

// The type is visited too, because each instance of a heap type holds a reference to it, which
// function_dealloc drops.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(function_of(self)->state);
  Py_VISIT(function_of(self)->dict);
  return 0;
}

int function_clear(PyObject* self) {
  Py_CLEAR(function_of(self)->state);
  Py_CLEAR(function_of(self)->dict);
  return 0;
}

// Untracking comes first so the collector never sees a half-freed object; the type is released
// last because type->tp_free still runs through it.
void function_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (function_of(self)->weak_references != nullptr) PyObject_ClearWeakRefs(self);
  function_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// A type made by PyType_FromSpec declares its vectorcall slot, instance dict and weak-reference
// list through these offset members.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(StatefulFunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(StatefulFunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(StatefulFunctionObject, weak_references), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Calls go through PyVectorcall_Call to the entry stored in each object, and the method-descriptor
// flag lets the host call it as a method without a bound-method object.
PyTypeObject* make_stateful_function_type() {
  PyType_Slot slots[] = {
      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
      {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
      {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
      {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
      {Py_tp_members, function_members},
      {Py_tp_getset, function_getset},
      {0, nullptr},
  };
  PyType_Spec spec = {
      "sensor.StatefulFunction",
      static_cast<int>(sizeof(StatefulFunctionObject)),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
          Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
      slots,
  };
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) throw py::error_already_set();
  return reinterpret_cast<PyTypeObject*>(type);
}

PyTypeObject* g_stateful_function_type = nullptr;  // lives as long as the process

}  // namespace

// Made once; new_stateful_function reads this pointer, so this must run before the first function
// is made.
void initialize_stateful_function_type() {
  if (g_stateful_function_type == nullptr) g_stateful_function_type = make_stateful_function_type();
}

namespace detail {

py::object new_stateful_function(vectorcallfunc entry, py::handle state, const char* name) {
  // Because the memory is zeroed, the dict and the weak-reference list start null.
  PyObject* self = g_stateful_function_type->tp_alloc(g_stateful_function_type, 0);  // zeroed
  if (self == nullptr) throw py::error_already_set();
  auto function = py::reinterpret_steal<py::object>(self);
  function_of(self)->vectorcall = entry;
  function_of(self)->state = Py_NewRef(state.ptr());
  const py::str text(name);
  // Both names are stored in the instance dict, because the type has no slots for them.
  py::setattr(function, "__name__", text);
  py::setattr(function, "__qualname__", text);
  return function;
}

PyObject* state_of_function(PyObject* function) { return function_of(function)->state; }

}  // namespace detail

bool is_marked(py::handle cls, const char* marker) { return truth(attribute_or_none(cls, marker)); }

// The marker is set last, so is_marked is true only after every replacement is made; if a setattr
// raises, the class stays unmarked.
void replace_and_mark(py::handle marked, const char* marker, const std::vector<Replacement>& replacements) {
  for (const Replacement& replacement : replacements)
    py::setattr(replacement.owner, replacement.name, replacement.value);
  py::setattr(marked, marker, py::bool_(true));
}

// Keyword values follow the positionals in args, e.g. f(1, 2, x=3) gives nargs 2 and kwnames
// ('x',), so args[2] is 3 and the result is ((1, 2), {'x': 3}).
PassedArguments passed_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PassedArguments passed{py::tuple(nargs), py::dict()};
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    PyTuple_SET_ITEM(passed.positional.ptr(), i, Py_NewRef(args[i]));
  }
  // A call without keywords passes kwnames as null.
  const Py_ssize_t keyword_count = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; i < keyword_count; ++i) {
    passed.keywords[py::handle(PyTuple_GET_ITEM(kwnames, i))] = py::handle(args[nargs + i]);
  }
  return passed;
}

py::object instance_of(PyObject* const* args, Py_ssize_t nargs, const char* name) {
  if (nargs < 1) {
    PyErr_Format(PyExc_TypeError, "%s() missing required argument 'self' (pos 1)", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(args[0]);
}

py::object wrapping_call(WrappingCoroutine make, PyObject* state, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, const char* name) {
  // Only the count is checked; the instance stays first in the positional tuple given to the
  // coroutine.
  instance_of(args, nargs, name);
  return make(py::reinterpret_borrow<py::object>(state), passed_arguments(args, nargs, kwnames))
      .named(name)
      .to_python();
}

}  // namespace sensor::glue
