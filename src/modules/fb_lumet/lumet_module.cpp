// sensor.fb.Lumet: the wire table of a sensor-data batch: the view class
// Lumet, its builder functions, and the builder they drive (`flatbuffers`).
#include "builder_functions.hpp"
#include "builder_type.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/runtime.hpp"
#include "table_view.hpp"

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

namespace {

// numpy, imported when `np` is first read (it is only needed by
// SamplesPerChannelAsNumpy); None when it is not installed.
py::object module_getattr(sensor::glue::Arguments<1> arguments) {
  const auto [name] = arguments;
  const std::string text = sensor::glue::exact_str(name, "name");
  if (text != "np")
    sensor::glue::raise_error(PyExc_AttributeError, "module 'sensor.fb.Lumet' has no attribute '" + text + "'");
  py::object np = py::none();
  try {
    np = sensor::glue::import_module("numpy");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  sensor::glue::import_module("sensor.fb.Lumet").attr("np") = np;
  return np;
}

}  // namespace

PYBIND11_MODULE(Lumet, module) {
  sensor::glue::initialize();
  module.doc() = "The wire table Lumet: its view class and builder functions.";
  py::module_ flatbuffers = module.def_submodule("flatbuffers", "The FlatBuffers builder the functions drive.");
  sensor::fb::add_builder_type(flatbuffers);
  sensor::fb::add_table_view(module);
  sensor::fb::add_builder_functions(module);
  sensor::glue::def_function<&module_getattr>(module, "__getattr__", {"name"}, "");
}
