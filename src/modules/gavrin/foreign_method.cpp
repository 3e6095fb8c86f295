/*
 * Helpers for builtins installed on foreign classes. builtin_with_state makes a C function whose
 * self slot holds the given state. passed_arguments and instance_of unpack a vectorcall argument
 * array. The marker pair is an attribute set to True on a class once it is replaced.
 */
#include "foreign_method.hpp"

#include "host_text.hpp"
#include "pyglue/exit_safe.hpp"

namespace sensor::gavrin {

py::object builtin_with_state(PyMethodDef* def, py::handle state) {
  // The state goes in the self slot, so the body receives it first; the new reference is stolen
  // below, so it is released exactly once.
  PyObject* function = PyCMethod_New(def, state.ptr(), nullptr, nullptr);
  if (function == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(function);
}

bool is_marked(py::handle cls, const char* marker) { return glue::truth(py::getattr(cls, marker, py::bool_(false))); }

void mark(py::handle cls, const char* marker) { py::setattr(cls, marker, py::bool_(true)); }

PassedArguments passed_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PassedArguments passed{py::tuple(nargs), py::dict()};
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    // PyTuple_SET_ITEM steals a reference, and args only borrows, so each item gets its own new
    // reference.
    PyTuple_SET_ITEM(passed.positional.ptr(), i, Py_NewRef(args[i]));
  }
  const Py_ssize_t keyword_count = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; i < keyword_count; ++i) {
    // In a vectorcall, keyword values follow the positional ones in args, in kwnames order.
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

bool is_ordinary(const py::error_already_set& error) { return error.matches(PyExc_Exception); }

std::string error_text(const py::error_already_set& error) { return bytes_of(py::str(error.value())); }

}  // namespace sensor::gavrin
