/*
 * Creates the module's exception hierarchy at init and keeps the class objects in a fixed table
 * indexed by ErrorKind. add_errors must run before error_class, which only reads that table; until
 * then every slot is null. new_class makes each class through the Python C API, qualifies its name
 * under sensor.zentor and publishes it on the module.
 */
#include "errors.hpp"

#include <array>

namespace sensor::zentor {

namespace {

// Made at module init, kept for the process's lifetime.
std::array<PyObject*, 5> g_classes{};

PyObject* new_class(py::module_& module, const char* name, PyObject* base, const char* doc) {
  const std::string qualified = std::string("sensor.zentor.") + name;
  PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr);
  if (type == nullptr) throw py::error_already_set();
  module.add_object(name, py::reinterpret_borrow<py::object>(type));
  return type;
}

}  // namespace

void add_errors(py::module_& module) {
  PyObject* base = new_class(module, "ZentorError", PyExc_RuntimeError, "A device command or the link failed.");
  // The four kinds added next subclass this base, so catching ZentorError catches any of them.
  g_classes[static_cast<int>(ErrorKind::Base)] = base;
  g_classes[static_cast<int>(ErrorKind::Timeout)] =
      new_class(module, "ZentorTimeoutError", base, "The sensor did not answer in time.");
  g_classes[static_cast<int>(ErrorKind::Link)] =
      new_class(module, "ZentorLinkError", base, "The link is down, went down, or a write failed.");
  g_classes[static_cast<int>(ErrorKind::Status)] =
      new_class(module, "ZentorStatusError", base, "The sensor answered with an error status.");
  g_classes[static_cast<int>(ErrorKind::Protocol)] =
      new_class(module, "ZentorProtocolError", base, "The sensor's answer breaks the protocol.");
}

PyObject* error_class(ErrorKind kind) { return g_classes[static_cast<int>(kind)]; }

}  // namespace sensor::zentor
