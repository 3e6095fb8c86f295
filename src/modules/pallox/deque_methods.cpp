/*
 * Takes the C functions behind collections.deque's append and popleft once, checks that their
 * calling conventions are the expected ones, and then calls them directly on deques.
 * load_deque_methods must run before new_deque, append or pop_front, which all read the g_deque it
 * fills.
 */
#include "deque_methods.hpp"

#include <string>

#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"

namespace sensor::pallox {

namespace {

// type holds a reference released from its py::object, so the deque type stays alive for the
// process.
struct DequeMethods {
  PyObject* type;
  PyCFunction append;   // METH_O
  PyCFunction popleft;  // METH_NOARGS
};
DequeMethods g_deque{};  // lives as long as the process

// Only these bits are compared, so other flag bits do not count against a method.
constexpr int kCallingConventions = METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O | METH_FASTCALL | METH_METHOD;

// The C function of a built-in method, which must have the calling convention `flags`.
PyCFunction c_function(py::handle instance, const char* name, int flags) {
  py::object method = instance.attr(name);
  // For example, append must carry exactly METH_O. A method with other convention bits would be
  // called with the wrong arguments, so the import fails instead.
  if (!PyCFunction_Check(method.ptr()) || (PyCFunction_GetFlags(method.ptr()) & kCallingConventions) != flags) {
    glue::raise_error(PyExc_ImportError,
                      std::string("collections.deque.") + name + " has an unexpected calling convention");
  }
  return PyCFunction_GetFunction(method.ptr());
}

PyObject* checked(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return result;
}

}  // namespace

void load_deque_methods() {
  py::object type = glue::import_module("collections").attr("deque");
  // The methods are read from a new instance, which is then discarded.
  py::object sample = glue::call(type);
  g_deque = {type.release().ptr(), c_function(sample, "append", METH_O), c_function(sample, "popleft", METH_NOARGS)};
}

py::object new_deque() { return glue::call(g_deque.type); }

Py_ssize_t length(PyObject* deque) {
  const Py_ssize_t size = PyObject_Length(deque);
  if (size < 0) throw py::error_already_set();
  return size;
}

// append returns a new reference to None, dropped at once; a null result becomes the raised Python
// error.
void append(PyObject* deque, PyObject* item) { Py_DECREF(checked(g_deque.append(deque, item))); }

py::object pop_front(PyObject* deque) {
  // An empty deque yields a null object instead of calling popleft, which would raise.
  if (length(deque) == 0) return {};
  // popleft is METH_NOARGS, so its argument is nullptr.
  return py::reinterpret_steal<py::object>(checked(g_deque.popleft(deque, nullptr)));
}

}  // namespace sensor::pallox
