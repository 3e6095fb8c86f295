#include "methods.hpp"

namespace sensor::tarnik {

namespace {

PyTypeObject* g_worker_class = nullptr;  // set at import, never freed

// What `type` has as `key`, from the first class along its method resolution order that has it; null where none
// has. Lookups in the classes' dicts only: no Python code runs. Borrowed: the class holds it.
PyObject* class_attribute(PyTypeObject* type, PyObject* key) {
  PyObject* mro = type->tp_mro;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    const auto dict =
        py::reinterpret_steal<py::object>(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))));
    PyObject* found = PyDict_GetItemWithError(dict.ptr(), key);
    if (found != nullptr) return found;
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return nullptr;
}

}  // namespace

void remember_worker_class(py::handle tarnik) {
  g_worker_class = reinterpret_cast<PyTypeObject*>(py::reinterpret_borrow<py::object>(tarnik).release().ptr());
}

bool replaced(py::handle worker, const char* name) {
  const py::str key(name);
  if (class_attribute(Py_TYPE(worker.ptr()), key.ptr()) != class_attribute(g_worker_class, key.ptr())) return true;
  PyObject* dict = PyObject_GenericGetDict(worker.ptr(), nullptr);
  if (dict == nullptr) throw py::error_already_set();
  const py::object instance = py::reinterpret_steal<py::object>(dict);
  PyObject* own = PyDict_GetItemWithError(instance.ptr(), key.ptr());
  if (own == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return own != nullptr;
}

}  // namespace sensor::tarnik
