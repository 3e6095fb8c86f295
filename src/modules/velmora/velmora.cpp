// sensor.velmora: the per-sensor data context OmbrelDataCtx, its enums and constants.
#include <pybind11/pybind11.h>

#include "modules/velmora/c_api.hpp"
#include "modules/velmora/decoding/bytes_queue.hpp"
#include "modules/velmora/context.hpp"
#include "modules/velmora/decoding/data_log.hpp"
#include "modules/velmora/decoding/data_log_queue.hpp"
#include "modules/velmora/enums.hpp"
#include "modules/velmora/decoding/intake.hpp"
#include "modules/velmora/decoding/queue_access.hpp"
#include "pyglue/runtime.hpp"
#include "modules/velmora/control/stream_control.hpp"
#include "modules/velmora/control/subscription.hpp"

// Module initialisation runs these steps in a fixed order on import: the glue runtime is set up
// first, and each later step adds enums, constants, types or the C API capsule to the module.
PYBIND11_MODULE(velmora, module) {
  sensor::glue::initialize();
  module.doc() = "The data context of a sensor: decoding of its notification stream and hand-off of records.";
  sensor::velmora::add_enums(module);
  sensor::velmora::add_intake_constants(module);
  sensor::velmora::add_stream_control_constants(module);
  sensor::velmora::add_subscription(module);
  sensor::velmora::add_bytes_queue_type(module);
  sensor::velmora::add_c_api(module);
  // Runs after add_bytes_queue_type, so the BytesQueue type is already on the module when it is
  // registered.
  sensor::velmora::register_bytes_queue();
  sensor::velmora::add_data_log_queue_type(module);
  // The data context type is added last, after the enums, constants, queue types and capsule it
  // sits beside.
  sensor::velmora::add_context_type(module);
}
