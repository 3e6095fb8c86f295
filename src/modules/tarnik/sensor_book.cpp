#include "sensor_book.hpp"

#include "worker_access.hpp"

namespace sensor::tarnik {

namespace {

constexpr const char* kCapsuleName = "sensor.tarnik._SensorBook";
constexpr const char* kAttribute = "_sensor_book";

void destroy(PyObject* capsule) { delete static_cast<SensorBook*>(PyCapsule_GetPointer(capsule, kCapsuleName)); }

}  // namespace

SensorBook& sensor_book(py::handle worker) {
  PyObject* dict = PyObject_GenericGetDict(worker.ptr(), nullptr);
  if (dict == nullptr) throw py::error_already_set();
  const py::object instance = py::reinterpret_steal<py::object>(dict);
  py::object held = map_get(instance, kAttribute);
  if (held.is_none()) {
    auto made = std::make_unique<SensorBook>();
    PyObject* capsule = PyCapsule_New(made.get(), kCapsuleName, destroy);
    if (capsule == nullptr) throw py::error_already_set();
    made.release();
    held = py::reinterpret_steal<py::object>(capsule);
    if (PyDict_SetItemString(instance.ptr(), kAttribute, held.ptr()) != 0) throw py::error_already_set();
  }
  void* book = PyCapsule_GetPointer(held.ptr(), kCapsuleName);
  if (book == nullptr) throw py::error_already_set();
  return *static_cast<SensorBook*>(book);
}

}  // namespace sensor::tarnik
