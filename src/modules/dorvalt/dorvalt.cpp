// sensor.dorvalt: the proxy Dorvalt of the BLE worker process.
#include <pybind11/pybind11.h>

#include "proxy.hpp"
#include "pyglue/runtime.hpp"

namespace py = pybind11;

PYBIND11_MODULE(dorvalt, module) {
  sensor::glue::initialize();
  module.doc() = "The application's end of the BLE worker process: lifecycle, commands and results, routing.";
  module.attr("_TAG") = sensor::dorvalt::kTag;
  sensor::dorvalt::add_loop_body(module);
  sensor::dorvalt::add_proxy_type(module);
}
