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

glue::Coro device_slot(py::object self, py::object command) {
  answer(*worker_outbound(self), command, false, py::str("Device not connected"));
  co_return py::none();
}

constexpr const char* kCommandParameters[] = {"self", "cmd"};

// The method's name: handler names are literals, so the view ends in a NUL.
const char* name_of(worker::CommandKind kind) { return worker::handler_name(kind).data(); }

template <worker::CommandKind Kind>
py::object command_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto [self, command] =
      glue::bind_arguments<2>(glue::Signature{name_of(Kind), kCommandParameters, 2}, args, nargs, kwnames);
  py::object owner = py::reinterpret_borrow<py::object>(self);
  py::object cmd = py::reinterpret_borrow<py::object>(command);
  return device_slot(owner, cmd).named(name_of(Kind)).to_python();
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
  constexpr const char* kDeviceDoc = "A device command; until device handling is built, \"Device not connected\".";
  add_command<K::Init>(methods, module, kDeviceDoc);
  add_command<K::StartNotification>(methods, module, kDeviceDoc);
  add_command<K::StopNotification>(methods, module, kDeviceDoc);
  add_command<K::GetBattery>(methods, module, kDeviceDoc);
  add_command<K::GetParam>(methods, module, kDeviceDoc);
  add_command<K::SetParam>(methods, module, kDeviceDoc);
  add_command<K::SetKordilAppControl>(methods, module, kDeviceDoc);
  add_command<K::SetKordilMode>(methods, module, kDeviceDoc);
}

}  // namespace sensor::tarnik
