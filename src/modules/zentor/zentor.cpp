// sensor.zentor: the device object of one sensor connection (Zentor), the
// subscription and rate enums, the configuration records, the error classes,
// the time constants and close_all_recordings().
#include <pybind11/pybind11.h>

#include "c_api.hpp"
#include "enums.hpp"
#include "errors.hpp"
#include "pyglue/runtime.hpp"
#include "records.hpp"
#include "recording.hpp"
#include "zentor_type.hpp"

namespace py = pybind11;

PYBIND11_MODULE(zentor, module) {
  sensor::glue::initialize();
  // Seconds, read at each use.
  module.attr("COMMAND_TIMEOUT") = 3.0;
  module.attr("CONNECT_TIMEOUT") = 15.0;
  module.attr("DISCONNECT_TIMEOUT") = 3.0;
  module.attr("RECORDING_FLUSH_PERIOD") = 1.0;
  module.attr("_TAG") = sensor::zentor::kTag;
  sensor::zentor::add_errors(module);
  sensor::zentor::add_enums(module);
  sensor::zentor::add_records(module);
  sensor::zentor::add_zentor_type(module);
  sensor::zentor::add_recording_functions(module);
  sensor::zentor::add_c_api(module);
}
