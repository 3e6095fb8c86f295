#include "handler_slots.hpp"

#include <string>

#include "core/worker/protocol.hpp"
#include "host.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/fastcall.hpp"
#include "publish.hpp"
#include "worker_access.hpp"

namespace sensor::tarnik {

namespace {

namespace worker = core::worker;

// cmd["name"], raising KeyError as a map does.
py::object required(py::handle command, const char* name) {
  const py::str key(name);
  py::object value = map_get(command, key);
  if (value.is_none() && !PyDict_Contains(command.ptr(), key.ptr())) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
  }
  return value;
}

glue::Coro scan_slot(py::object self, const char* kind) {
  publish_message(*worker_outbound(self), "error",
                  {{"message", py::str(std::string(kind) + " failed: scanning is not available")}});
  co_return py::none();
}

glue::Coro connect_slot(py::object self, py::object command) {
  required(command, "device_mac");
  std::shared_ptr<Outbound> outbound = worker_outbound(self);
  try {
    required(command, "device_address");
  } catch (py::error_already_set& error) {
    answer(*outbound, command, false, failure_text(error));
    co_return py::none();
  }
  answer(*outbound, command, false, py::str("Device not found in scanned devices"));
  co_return py::none();
}

glue::Coro replay_slot(py::object self, py::object command) {
  required(command, "device_mac");
  answer(*worker_outbound(self), command, false, py::str("Error: replay is not available"));
  co_return py::none();
}

glue::Coro device_slot(py::object self, py::object command) {
  answer(*worker_outbound(self), command, false, py::str("Device not connected"));
  co_return py::none();
}

glue::Coro cleanup_slot() { co_return py::none(); }

constexpr const char* kPeriodParameters[] = {"self", "period"};
constexpr const char* kCommandParameters[] = {"self", "cmd"};
constexpr const char* kCleanupParameters[] = {"self", "device_mac", "disconnect_client"};
constexpr glue::Signature kCleanupSignature{"_cleanup_device", kCleanupParameters, 2};

// The method's name: handler names are literals, so the view ends in a NUL.
const char* name_of(worker::CommandKind kind) { return worker::handler_name(kind).data(); }

template <worker::CommandKind Kind>
py::object scan_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto [self, period] =
      glue::bind_arguments<2>(glue::Signature{name_of(Kind), kPeriodParameters, 2}, args, nargs, kwnames);
  const char* kind = Kind == worker::CommandKind::ScanOnce ? "scan_once" : "start_scan";
  return scan_slot(py::reinterpret_borrow<py::object>(self), kind).named(name_of(Kind)).to_python();
}

template <worker::CommandKind Kind>
py::object command_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto [self, command] =
      glue::bind_arguments<2>(glue::Signature{name_of(Kind), kCommandParameters, 2}, args, nargs, kwnames);
  py::object owner = py::reinterpret_borrow<py::object>(self);
  py::object cmd = py::reinterpret_borrow<py::object>(command);
  glue::Coro body = Kind == worker::CommandKind::Connect     ? connect_slot(owner, cmd)
                    : Kind == worker::CommandKind::ReplayBin ? replay_slot(owner, cmd)
                                                             : device_slot(owner, cmd);
  return std::move(body).named(name_of(Kind)).to_python();
}

py::object cleanup_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  glue::bind_arguments<3>(kCleanupSignature, args, nargs, kwnames);
  return cleanup_slot().named("_cleanup_device").to_python();
}

using Methods = std::vector<std::pair<const char*, py::object>>;

// The builtin of `Body` as the method `name`; `signature` and `doc` make its docstring, kept for the process.
template <glue::FastcallBody Body>
void add(Methods& methods, py::module_& module, const char* name, const char* signature, const char* doc) {
  const auto* text = new std::string(std::string(name) + signature + "\n--\n\n" + doc);
  methods.emplace_back(name, glue::make_fastcall<Body>(module, name, text->c_str()));
}

template <worker::CommandKind Kind>
void add_command(Methods& methods, py::module_& module, const char* doc) {
  add<&command_method<Kind>>(methods, module, name_of(Kind), "(self, cmd)", doc);
}

}  // namespace

void add_handler_slots(Methods& methods, py::module_& module) {
  using K = worker::CommandKind;
  constexpr const char* kScanDoc = "A scan of period ms; until scanning is built, an \"error\" that says so.";
  add<&scan_method<K::ScanOnce>>(methods, module, name_of(K::ScanOnce), "(self, period)", kScanDoc);
  add<&scan_method<K::StartScan>>(methods, module, name_of(K::StartScan), "(self, period)", kScanDoc);
  add_command<K::Connect>(methods, module,
                          "Connects cmd's sensor; until connecting is built, a refusal for a sensor no scan found.");
  add_command<K::ReplayBin>(methods, module, "Replays a recording; until replay is built, a refusal.");
  constexpr const char* kDeviceDoc = "A device command; until device handling is built, \"Device not connected\".";
  add_command<K::Disconnect>(methods, module, kDeviceDoc);
  add_command<K::Init>(methods, module, kDeviceDoc);
  add_command<K::StartNotification>(methods, module, kDeviceDoc);
  add_command<K::StopNotification>(methods, module, kDeviceDoc);
  add_command<K::GetBattery>(methods, module, kDeviceDoc);
  add_command<K::GetParam>(methods, module, kDeviceDoc);
  add_command<K::SetParam>(methods, module, kDeviceDoc);
  add_command<K::SetKordilAppControl>(methods, module, kDeviceDoc);
  add_command<K::SetKordilMode>(methods, module, kDeviceDoc);
  add<&cleanup_method>(methods, module, "_cleanup_device", "(self, device_mac, disconnect_client=False)",
                       "Cleans up a sensor's state; until device handling is built, there is none to clean.");
}

}  // namespace sensor::tarnik
