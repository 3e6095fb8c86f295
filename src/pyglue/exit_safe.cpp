#include "pyglue/exit_safe.hpp"

#include "pyglue/exit_hook.hpp"
#include "pyglue/forced_unwind.hpp"

#include <chrono>
#include <thread>

namespace sensor::glue {

bool host_usable() noexcept {
  if (exit_begun()) return false;
  if (!Py_IsInitialized()) return false;
  return _Py_IsFinalizing() == 0;
}

void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The host ends a thread that takes the GIL during finalisation right where it
// waits for it: these catches are where that unwind is met and stopped.

ReleasedGil::ReleasedGil() noexcept : state_(PyEval_SaveThread()) {}

ReleasedGil::~ReleasedGil() {
  try {
    PyEval_RestoreThread(state_);
  }
  SENSOR_PARK_ON_FORCED_UNWIND
}

HeldGil::HeldGil() {
  try {
    state_ = static_cast<int>(PyGILState_Ensure());
  }
  SENSOR_PARK_ON_FORCED_UNWIND
}

HeldGil::~HeldGil() {
  // Left without the GIL means the host is ending this thread at exit from a
  // call inside the scope that did not park: releasing would abort the process.
  if (!PyGILState_Check()) park_forever();
  PyGILState_Release(static_cast<PyGILState_STATE>(state_));
}

void with_gil_if_alive(const std::function<void()>& work) noexcept {
  if (!PyGILState_Check() && !host_usable()) return;
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
  HeldGil gil;
  try {
    work();
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("sensor runtime");
  }
  SENSOR_PARK_ON_FORCED_UNWIND  // ended by the host inside `work`: nothing may be unwound
      catch (...) {}
}

PyObject* vectorcall_parking(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  try {
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
  }
  SENSOR_PARK_ON_FORCED_UNWIND
}

py::module_ import_module(const char* name) {
  PyObject* module = nullptr;
  try {
    module = PyImport_ImportModule(name);
  }
  SENSOR_PARK_ON_FORCED_UNWIND
  if (module == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::module_>(module);
}

PySendResult send_parking(PyObject* receiver, PyObject* value, PyObject** result) {
  try {
    return PyIter_Send(receiver, value, result);
  }
  SENSOR_PARK_ON_FORCED_UNWIND
}

py::object call_with_keywords(py::handle callable, const py::tuple& arguments, const py::dict& keywords) {
  PyObject* result = nullptr;
  try {
    result = PyObject_Call(callable.ptr(), arguments.ptr(), keywords.ptr());
  }
  SENSOR_PARK_ON_FORCED_UNWIND
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

PyObject* vectorcall_method_parking(PyObject* name, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  try {
    return PyObject_VectorcallMethod(name, args, nargsf, kwnames);
  }
  SENSOR_PARK_ON_FORCED_UNWIND
}

}  // namespace sensor::glue
