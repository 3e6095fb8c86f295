/*
 * Reads the worker's maps and a command's fields without raising for absent or unhashable keys,
 * and publishes command answers on the outbound lanes. map_get is the base of the rest. required
 * and field_or tell an absent field from one given as None with a second membership check. map_pop
 * reads before it deletes. The answer functions take cmd_id and device_mac through map_get, so a
 * command lacking them is still answered with None there.
 */
#include "worker_access.hpp"

#include "core/worker/command_answers.hpp"
#include "publish.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/host_calls.hpp"

namespace sensor::tarnik {

std::shared_ptr<Outbound> worker_outbound(py::handle worker) { return outbound_of(worker.attr("_outbound")); }

py::object map_get(py::handle map, py::handle key) {
  // A map that is not a dict reads as empty rather than raising.
  if (!PyDict_Check(map.ptr())) return py::none();
  PyObject* value = PyDict_GetItemWithError(map.ptr(), key.ptr());
  if (value == nullptr) {
    if (PyErr_Occurred()) {
      // Only a TypeError, which an unhashable key raises, counts as absence; any other lookup
      // failure propagates.
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();  // unhashable: no such entry
    }
    return py::none();
  }
  return py::reinterpret_borrow<py::object>(value);
}

py::object values_of(py::handle mapping) { return glue::call_method(mapping, "values"); }

py::dict map_of(py::handle worker, const char* name) {
  py::object map = worker.attr(name);
  if (!PyDict_Check(map.ptr())) glue::raise_incorrect_type(name, "dict", map);
  return py::reinterpret_borrow<py::dict>(map);
}

py::object map_pop(const py::dict& map, py::handle key) {
  py::object value = map_get(map, key);
  // The membership check keeps an absent key from raising KeyError, so popping a MAC that is not
  // there returns None and changes nothing.
  if (PyDict_Contains(map.ptr(), key.ptr()) == 1 && PyDict_DelItem(map.ptr(), key.ptr()) != 0) {
    throw py::error_already_set();
  }
  return value;
}

py::object required(py::handle command, const char* name) {
  const py::str key(name);
  py::object value = map_get(command, key);
  // map_get gives None both for a missing field and for one stored as None; the Contains check
  // tells them apart, so {"x": None} yields None while {} raises.
  if (value.is_none() && !PyDict_Contains(command.ptr(), key.ptr())) {
    // Its text is the answer: it names the field, where a KeyError would show only its repr.
    glue::raise_error(PyExc_LookupError, core::worker::missing_field_text(name));
  }
  return value;
}

py::object field_or(py::handle command, const char* name, py::object fallback) {
  const py::str key(name);
  py::object value = map_get(command, key);
  // A field present as None is returned as None; the fallback is used only when Contains does not
  // report the key as present.
  if (value.is_none() && PyDict_Contains(command.ptr(), key.ptr()) != 1) return fallback;
  return value;
}

py::object open_command_loop(py::handle worker, py::handle mac) {
  // Only an exact str MAC is looked up; any other type gets None without touching the map.
  if (!PyUnicode_CheckExact(mac.ptr())) return py::none();
  py::object loop = map_get(worker.attr("_event_loops"), mac);
  // A loop that exists but is closed counts as none, so nothing is submitted to it.
  if (!glue::loop_open(loop)) return py::none();
  return loop;
}

void answer(Outbound& outbound, py::handle command, bool success, py::object result, Fields more) {
  publish_message(outbound, "command_result",
                  {{"cmd_id", map_get(command, "cmd_id")},
                   {"device_mac", map_get(command, "device_mac")},
                   {"success", py::bool_(success)},
                   {"result", std::move(result)}},
                  more);
}

void answer_failure(Outbound& outbound, py::handle command, const py::error_already_set& error) {
  answer(outbound, command, false, failure_text(error), {{"error", failure_reason(error)}});
}

void answer_ended_stream(Outbound& outbound, py::handle command, bool success, py::object result,
                         const core::worker::StreamTally::Sent& sent, Fields more) {
  publish_message(outbound, "command_result",
                  {{"cmd_id", map_get(command, "cmd_id")},
                   {"device_mac", map_get(command, "device_mac")},
                   {"success", py::bool_(success)},
                   {"result", std::move(result)},
                   {"stream", sent.tag ? py::object(py::int_(*sent.tag)) : py::object(py::none())},
                   {"records", py::int_(sent.records)}},
                  more);
}

}  // namespace sensor::tarnik
