// sensor.pravenor: the controller Pravenor, the SDK's entry object, and its one
// instance PravenorInstance, made as the module loads.
#include <pybind11/pybind11.h>

#include "controller.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/runtime.hpp"

namespace py = pybind11;

PYBIND11_MODULE(pravenor, module) {
  sensor::glue::initialize();
  module.doc() = "The SDK's entry object: scanning, the profiles of the sensors, log settings and the shutdown.";
  module.attr("_TAG") = sensor::pravenor::kTag;
  module.attr("SERVICE_GUID") = sensor::pravenor::kServiceGuid;
  module.attr("RFSTAR_SERVICE_GUID") = sensor::pravenor::kRfstarServiceGuid;
  sensor::pravenor::add_controller_type(module);
  sensor::pravenor::end_in_forked_children();
  module.attr("PravenorInstance") = sensor::glue::call(module.attr("Pravenor"));
}
