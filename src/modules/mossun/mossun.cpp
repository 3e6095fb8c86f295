// sensor.mossun: the values the SDK's modules share within one process, the
// SDK event loop and the calls that run work on it, and the frame checksums.
#include "checksums.hpp"
#include "loop_calls.hpp"
#include "module_state.hpp"
#include "mossun_log.hpp"
#include "pyglue/runtime.hpp"
#include "sdk_loop.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(mossun, module) {
  sensor::glue::initialize();
  module.doc() = "SDK-wide values, the SDK event loop, calls on it, and frame checksums.";
  sensor::mossun::bind_module(module);

  module.attr("_TAG") = sensor::mossun::kTag;
  module.attr("_terminated") = false;
  module.attr("_TIMEOUT") = 10;
  module.attr("_ble_backend_name") = "ziziv";
  module.attr("ZIZIV_RESULT_QUEUE_MAXSIZE") = 2000;
  module.attr("ZIZIV_DATA_QUEUE_MAXSIZE") = 2000;
  module.attr("running_tasks") = py::set();
  module.attr("_runloop") = py::none();
  module.attr("_event_thread") = py::none();
  module.attr("_needCloseRunloop") = false;

  sensor::mossun::add_sdk_loop(module);
  sensor::mossun::add_loop_calls(module);
  sensor::mossun::add_checksums(module);
}
