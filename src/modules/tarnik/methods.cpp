#include "methods.hpp"

namespace sensor::tarnik {

namespace {

PyTypeObject* g_worker_class = nullptr;  // set at import, never freed

}  // namespace

void remember_worker_class(py::handle tarnik) {
  g_worker_class = reinterpret_cast<PyTypeObject*>(py::reinterpret_borrow<py::object>(tarnik).release().ptr());
}

bool replaced(py::handle worker, const char* name) {
  const py::str key(name);
  // Lookups in the classes' dicts: no Python code runs.
  if (_PyType_Lookup(Py_TYPE(worker.ptr()), key.ptr()) != _PyType_Lookup(g_worker_class, key.ptr())) return true;
  PyObject* dict = PyObject_GenericGetDict(worker.ptr(), nullptr);
  if (dict == nullptr) throw py::error_already_set();
  const py::object instance = py::reinterpret_steal<py::object>(dict);
  PyObject* own = PyDict_GetItemWithError(instance.ptr(), key.ptr());
  if (own == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return own != nullptr;
}

}  // namespace sensor::tarnik
