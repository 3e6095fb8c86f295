#include "pyglue/exit_safe.hpp"

#include "pyglue/exit_phase.hpp"
#include "pyglue/stdlib_private_capi.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

namespace sensor::glue {

namespace {

// How long the closing gate waits for the threads on their way to the GIL.
constexpr auto kGateWait = std::chrono::seconds(5);

std::atomic<bool> g_gate_closed{false};
std::atomic<int> g_entering{0};  // threads between the gate and the GIL

// Counts a thread without the GIL in until it holds it; parks it once the gate has closed.
class GateEntry {
 public:
  GateEntry() {
    g_entering.fetch_add(1);
    if (g_gate_closed.load()) {
      g_entering.fetch_sub(1);
      park_forever();
    }
  }
  ~GateEntry() { g_entering.fetch_sub(1); }
  GateEntry(const GateEntry&) = delete;
  GateEntry& operator=(const GateEntry&) = delete;
};

}  // namespace

bool host_usable() noexcept {
  if (exit_begun()) return false;
  if (!Py_IsInitialized()) return false;
  return !stdlib_private::host_finalizing();
}

void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

ParkOnHostUnwind::ParkOnHostUnwind() noexcept : exceptions_(std::uncaught_exceptions()) {}

ParkOnHostUnwind::~ParkOnHostUnwind() noexcept(false) {
  if (!returned_ && std::uncaught_exceptions() == exceptions_) park_forever();
}

ReleasedGil::ReleasedGil() noexcept : state_(PyEval_SaveThread()) {}

ReleasedGil::~ReleasedGil() noexcept(false) {
  ParkOnHostUnwind park;
  PyEval_RestoreThread(state_);
  park.returned();
}

HeldGil::HeldGil() {
  if (stdlib_private::this_thread_holds_gil()) {  // nothing to wait for
    state_ = static_cast<int>(PyGILState_Ensure());
    return;
  }
  GateEntry entry;
  ParkOnHostUnwind park;  // after the entry: a thread that the host ends here stays counted, as it parks
  state_ = static_cast<int>(PyGILState_Ensure());
  park.returned();
}

HeldGil::~HeldGil() {
  // Left without the GIL means the host is ending this thread at exit from a
  // call inside the scope that did not park: releasing would abort the process.
  if (!PyGILState_Check()) park_forever();
  PyGILState_Release(static_cast<PyGILState_STATE>(state_));
}

void close_gil_gate() {
  g_gate_closed.store(true);
  without_gil([] {
    const auto give_up = std::chrono::steady_clock::now() + kGateWait;
    while (g_entering.load() > 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

void forget_gil_gate_entries_in_child() noexcept { g_entering.store(0); }

void with_gil_if_alive(const std::function<void()>& work) noexcept {
  if (!PyGILState_Check() && !host_usable()) return;
  if (!Py_IsInitialized() || stdlib_private::host_finalizing()) return;
  HeldGil gil;
  try {
    ParkOnHostUnwind park;  // inside the try, so that it runs before any handler
    work();
    park.returned();
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("sensor runtime");
  } catch (...) {
  }
}

void release_reference(py::object&& object) {
  PyObject* owned = object.release().ptr();
  ParkOnHostUnwind park;
  Py_XDECREF(owned);
  park.returned();
}

PyObject* vectorcall_parking(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  ParkOnHostUnwind park;
  auto* result = PyObject_Vectorcall(callable, args, nargsf, kwnames);
  park.returned();
  return result;
}

py::module_ import_module(const char* name) {
  ParkOnHostUnwind park;
  PyObject* module = PyImport_ImportModule(name);
  park.returned();
  if (module == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::module_>(module);
}

py::object get_attribute(py::handle object, const char* name) {
  ParkOnHostUnwind park;
  PyObject* value = PyObject_GetAttrString(object.ptr(), name);
  park.returned();
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

py::object get_attribute(py::handle object, py::handle name) {
  ParkOnHostUnwind park;
  PyObject* value = PyObject_GetAttr(object.ptr(), name.ptr());
  park.returned();
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

PySendResult send_parking(PyObject* receiver, PyObject* value, PyObject** result) {
  ParkOnHostUnwind park;
  const PySendResult sent = PyIter_Send(receiver, value, result);
  park.returned();
  return sent;
}

py::object call_with_keywords(py::handle callable, const py::tuple& arguments, const py::dict& keywords) {
  ParkOnHostUnwind park;
  PyObject* result = PyObject_Call(callable.ptr(), arguments.ptr(), keywords.ptr());
  park.returned();
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

PyObject* vectorcall_method_parking(PyObject* name, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  ParkOnHostUnwind park;
  auto* result = PyObject_VectorcallMethod(name, args, nargsf, kwnames);
  park.returned();
  return result;
}

}  // namespace sensor::glue
