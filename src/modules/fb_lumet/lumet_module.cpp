// sensor.fb.Lumet: the wire table of a sensor-data batch: the view class
// Lumet, its builder functions, and the builder they drive (`flatbuffers`).
#include "builder_functions.hpp"
#include "builder_type.hpp"
#include "pyglue/runtime.hpp"
#include "table_view.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

// numpy, imported when `np` is first read (it is only needed by
// SamplesPerChannelAsNumpy); None when it is not installed.
py::object module_getattr(py::module_ module, py::str name) {
  if (std::string(name) != "np") {
    throw py::attribute_error("module 'sensor.fb.Lumet' has no attribute '" + std::string(name) + "'");
  }
  py::object np = py::none();
  try {
    np = py::module_::import("numpy");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  module.attr("np") = np;
  return np;
}

}  // namespace

PYBIND11_MODULE(Lumet, module) {
  sensor::glue::initialize();
  module.doc() = "The wire table Lumet: its view class and builder functions.";
  py::module_ flatbuffers = module.def_submodule("flatbuffers", "The FlatBuffers builder the functions drive.");
  sensor::fb::make_builder_type(flatbuffers);
  sensor::fb::add_table_view(module);
  sensor::fb::add_builder_functions(module);
  module.attr("__getattr__") = py::cpp_function(
      [module](py::str name) { return module_getattr(py::reinterpret_borrow<py::module_>(module), name); });
}
