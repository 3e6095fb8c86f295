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
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"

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
template <const char* Name, glue::Coro (*Body)(py::object, py::object)>
py::object command_coroutine(py::handle self, py::handle command) {
  if (!PyDict_Check(command.ptr())) glue::raise_incorrect_type("cmd", "dict", command);
  return Body(owned(self), owned(command)).named(std::string("Tarnik.") + Name).to_python();
}

// A method (self, cmd) that returns the coroutine `Body` makes of a command map.
template <const char* Name, glue::Coro (*Body)(py::object, py::object)>
py::object command_method(glue::Arguments<2> arguments) {
  const auto [self, command] = arguments;
  return command_coroutine<Name, Body>(self, command);
}

// worker.<method>(command) for the worker's own steps: `Body`, or the replacement.
template <const char* Name, glue::Coro (*Body)(py::object, py::object)>
py::object call_command_method(py::handle worker, py::handle command) {
  if (replaced(worker, Name)) return call_replacement(worker, Name, command);
  return command_coroutine<Name, Body>(worker, command);
}

// A command handler of the worker: the coroutine of its method for one command map. The GIL is held.
using CommandHandler = py::object (*)(py::handle worker, py::handle command);

// The coroutine `Body` makes for the sensor, named as its method.
template <const char* Name, glue::Coro (*Body)(py::object, py::str)>
py::object sensor_coroutine(py::handle self, py::handle mac) {
  return Body(owned(self), glue::exact_str(mac, "device_mac")).named(std::string("Tarnik.") + Name).to_python();
}

// A method (self, device_mac) that returns the coroutine `Body` makes for the sensor.
template <const char* Name, glue::Coro (*Body)(py::object, py::str)>
py::object sensor_method(glue::Arguments<2> arguments) {
  const auto [self, mac] = arguments;
  return sensor_coroutine<Name, Body>(self, mac);
}

// worker.<method>(device_mac) for the worker's own steps: `Body`, or the replacement.
template <const char* Name, glue::Coro (*Body)(py::object, py::str)>
py::object call_sensor_method(py::handle worker, py::handle mac) {
  if (replaced(worker, Name)) return call_replacement(worker, Name, mac);
  return sensor_coroutine<Name, Body>(worker, mac);
}

// The builtin of a worker method's row, whose first parameter is self.
inline void add_method(Methods& methods, py::module_& module, const PyMethodDef& row) {
  methods.emplace_back(row.ml_name, glue::make_function(module, row));
}

template <const char* Name, glue::Coro (*Body)(py::object, py::object)>
void add_command_method(Methods& methods, py::module_& module, const char* doc) {
  add_method(methods, module, glue::declare_function<&command_method<Name, Body>>(Name, {"self", "cmd"}, doc));
}

template <const char* Name, glue::Coro (*Body)(py::object, py::str)>
void add_sensor_method(Methods& methods, py::module_& module, const char* doc) {
  add_method(methods, module, glue::declare_function<&sensor_method<Name, Body>>(Name, {"self", "device_mac"}, doc));
}

}  // namespace sensor::tarnik
