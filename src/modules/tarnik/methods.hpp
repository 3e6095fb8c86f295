// The worker's coroutine methods as builtins bound by the Python class: one
// taking a command map, one taking a sensor's MAC.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "pyglue/arguments.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/fastcall.hpp"

namespace sensor::tarnik {

namespace py = pybind11;

using Methods = std::vector<std::pair<const char*, py::object>>;

inline py::object owned(py::handle object) { return py::reinterpret_borrow<py::object>(object); }

// A method (self, cmd) that returns the coroutine `Body` makes of a command map.
template <const glue::Signature& Signature, glue::Coro (*Body)(py::object, py::object)>
py::object command_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto [self, command] = glue::bind_arguments<2>(Signature, args, nargs, kwnames);
  if (!PyDict_Check(command.ptr())) glue::raise_incorrect_type("cmd", "dict", command);
  return Body(owned(self), owned(command)).named(std::string("Tarnik.") + Signature.function()).to_python();
}

// A method (self, device_mac) that returns the coroutine `Body` makes for the sensor.
template <const glue::Signature& Signature, glue::Coro (*Body)(py::object, py::str)>
py::object sensor_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto [self, mac] = glue::bind_arguments<2>(Signature, args, nargs, kwnames);
  return Body(owned(self), glue::exact_str(mac, "device_mac"))
      .named(std::string("Tarnik.") + Signature.function())
      .to_python();
}

// The builtin of `Body` as its method, with `doc` below its signature; the text is kept for the process.
template <glue::FastcallBody Body>
void add_method(Methods& methods, py::module_& module, const char* name, const char* parameters, const char* doc) {
  const auto* text = new std::string(std::string(name) + parameters + "\n--\n\n" + doc);
  methods.emplace_back(name, glue::make_fastcall<Body>(module, name, text->c_str()));
}

template <const glue::Signature& Signature, glue::Coro (*Body)(py::object, py::object)>
void add_command_method(Methods& methods, py::module_& module, const char* doc) {
  add_method<&command_method<Signature, Body>>(methods, module, Signature.function(), "(self, cmd)", doc);
}

template <const glue::Signature& Signature, glue::Coro (*Body)(py::object, py::str)>
void add_sensor_method(Methods& methods, py::module_& module, const char* doc) {
  add_method<&sensor_method<Signature, Body>>(methods, module, Signature.function(), "(self, device_mac)", doc);
}

}  // namespace sensor::tarnik
