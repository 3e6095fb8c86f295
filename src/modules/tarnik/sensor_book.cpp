/*
 * Keeps each worker's SensorBook and ScanTasks as C++ objects stored in the worker's instance
 * dictionary. kept_book looks up the attribute. On first use it makes the book and wraps it in a
 * named capsule whose destructor deletes it, so the book lives exactly as long as that dictionary
 * entry. Both accessors go through kept_book, each with its own attribute and capsule name.
 */
#include "sensor_book.hpp"

#include <memory>

#include "worker_access.hpp"

namespace sensor::tarnik {

namespace {

// The `Book` kept in the worker's `attribute`, a capsule of `capsule_name` that deletes it with the worker.
template <typename Book>
Book& kept_book(py::handle worker, const char* attribute, const char* capsule_name) {
  // PyObject_GenericGetDict returns a new reference to the instance's __dict__. It is stolen into
  // `instance` so that it is released when the function returns.
  PyObject* dict = PyObject_GenericGetDict(worker.ptr(), nullptr);
  if (dict == nullptr) throw py::error_already_set();
  const py::object instance = py::reinterpret_steal<py::object>(dict);
  py::object held = map_get(instance, attribute);
  // None here means no book has been stored yet, so one is made and stored under the attribute.
  if (held.is_none()) {
    auto made = std::make_unique<Book>();
    PyCapsule_Destructor destroy = [](PyObject* capsule) {
      delete static_cast<Book*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
    };
    PyObject* capsule = PyCapsule_New(made.get(), capsule_name, destroy);
    if (capsule == nullptr) throw py::error_already_set();
    // Ownership passes only once the capsule exists: if PyCapsule_New fails, the unique_ptr still
    // deletes the book; after this line the capsule's destructor does.
    made.release();
    held = py::reinterpret_steal<py::object>(capsule);
    if (PyDict_SetItemString(instance.ptr(), attribute, held.ptr()) != 0) throw py::error_already_set();
  }
  // The name check makes a value of another kind stored under the attribute raise here, instead of
  // being cast to a Book.
  void* book = PyCapsule_GetPointer(held.ptr(), capsule_name);
  if (book == nullptr) throw py::error_already_set();
  return *static_cast<Book*>(book);
}

}  // namespace

SensorBook& sensor_book(py::handle worker) {
  return kept_book<SensorBook>(worker, "_sensor_book", "sensor.tarnik._SensorBook");
}

ScanTasks& scan_tasks(py::handle worker) {
  return kept_book<ScanTasks>(worker, "_scan_tasks", "sensor.tarnik._ScanTasks");
}

}  // namespace sensor::tarnik
