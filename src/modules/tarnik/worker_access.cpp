#include "worker_access.hpp"

#include "publish.hpp"
#include "pyglue/exit_safe.hpp"

namespace sensor::tarnik {

std::shared_ptr<Outbound> worker_outbound(py::handle worker) { return outbound_of(worker.attr("_outbound")); }

py::object map_get(py::handle map, py::handle key) {
  if (!PyDict_Check(map.ptr())) return py::none();
  PyObject* value = PyDict_GetItemWithError(map.ptr(), key.ptr());
  if (value == nullptr) {
    if (PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();  // unhashable: no such entry
    }
    return py::none();
  }
  return py::reinterpret_borrow<py::object>(value);
}

py::object open_command_loop(py::handle worker, py::handle mac) {
  if (!PyUnicode_CheckExact(mac.ptr())) return py::none();
  py::object loop = map_get(worker.attr("_event_loops"), mac);
  if (loop.is_none() || glue::call_method(loop, "is_closed").cast<bool>()) return py::none();
  return loop;
}

void answer(Outbound& outbound, py::handle command, bool success, py::object result) {
  publish_message(outbound, "command_result",
                  {{"cmd_id", map_get(command, "cmd_id")},
                   {"device_mac", map_get(command, "device_mac")},
                   {"success", py::bool_(success)},
                   {"result", std::move(result)}});
}

}  // namespace sensor::tarnik
