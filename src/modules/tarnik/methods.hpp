// The worker's coroutine methods as builtins bound by the Python class: one
// taking a command map, one taking a sensor's MAC. The worker's own steps call
// these methods through their C++ bodies; a subclass of Tarnik may replace one
// (tests do), and then its replacement is called, as a call by name would.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "pyglue/arguments.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fastcall.hpp"

namespace sensor::tarnik {

namespace py = pybind11;

using Methods = std::vector<std::pair<const char*, py::object>>;

inline py::object owned(py::handle object) { return py::reinterpret_borrow<py::object>(object); }

// The Tarnik class, whose methods are the C++ bodies. The GIL is held.
void remember_worker_class(py::handle tarnik);
// Whether the worker's class, or the worker itself, replaces Tarnik's method `name`. The GIL is held.
bool replaced(py::handle worker, const char* name);

// worker.<name>(arguments...): the replacement of a method. The GIL is held.
template <typename... Arguments>
py::object call_replacement(py::handle worker, const char* name, Arguments&&... arguments) {
  return glue::call_method(worker, name, std::forward<Arguments>(arguments)...);
}

// The coroutine `Body` makes of a command map, named as its method.
template <const glue::Signature& Signature, glue::Coro (*Body)(py::object, py::object)>
py::object command_coroutine(py::handle self, py::handle command) {
  if (!PyDict_Check(command.ptr())) glue::raise_incorrect_type("cmd", "dict", command);
  return Body(owned(self), owned(command)).named(std::string("Tarnik.") + Signature.function()).to_python();
}

// A method (self, cmd) that returns the coroutine `Body` makes of a command map.
template <const glue::Signature& Signature, glue::Coro (*Body)(py::object, py::object)>
py::object command_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto [self, command] = glue::bind_arguments<2>(Signature, args, nargs, kwnames);
  return command_coroutine<Signature, Body>(self, command);
}

// worker.<method>(command) for the worker's own steps: `Body`, or the replacement.
template <const glue::Signature& Signature, glue::Coro (*Body)(py::object, py::object)>
py::object call_command_method(py::handle worker, py::handle command) {
  if (replaced(worker, Signature.function())) return call_replacement(worker, Signature.function(), command);
  return command_coroutine<Signature, Body>(worker, command);
}

// A command handler of the worker: the coroutine of its method for one command map. The GIL is held.
using CommandHandler = py::object (*)(py::handle worker, py::handle command);

// The coroutine `Body` makes for the sensor, named as its method.
template <const glue::Signature& Signature, glue::Coro (*Body)(py::object, py::str)>
py::object sensor_coroutine(py::handle self, py::handle mac) {
  return Body(owned(self), glue::exact_str(mac, "device_mac"))
      .named(std::string("Tarnik.") + Signature.function())
      .to_python();
}

// A method (self, device_mac) that returns the coroutine `Body` makes for the sensor.
template <const glue::Signature& Signature, glue::Coro (*Body)(py::object, py::str)>
py::object sensor_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto [self, mac] = glue::bind_arguments<2>(Signature, args, nargs, kwnames);
  return sensor_coroutine<Signature, Body>(self, mac);
}

// worker.<method>(device_mac) for the worker's own steps: `Body`, or the replacement.
template <const glue::Signature& Signature, glue::Coro (*Body)(py::object, py::str)>
py::object call_sensor_method(py::handle worker, py::handle mac) {
  if (replaced(worker, Signature.function())) return call_replacement(worker, Signature.function(), mac);
  return sensor_coroutine<Signature, Body>(worker, mac);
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
