// sensor.fennal: the opt-in patch that makes bleak's WinRT client ask for
// throughput-optimised connection parameters after each connect. Loading the
// module changes nothing; it imports nothing of the SDK and logs through the
// host's standard logging.
#include "connect_patch.hpp"
#include "high_throughput.hpp"
#include "host_access.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/runtime.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(fennal, module) {
  sensor::glue::initialize();
  module.doc() =
      "Windows 下给 bleak WinRT backend 打补丁，请求高吞吐率连接参数。\n"
      "\n"
      "BluetoothLEDevice.RequestPreferredConnectionParameters(\n"
      "    BluetoothLEPreferredConnectionParameters.ThroughputOptimized()\n"
      ")\n"
      "在连接成功后把连接参数切到“吞吐量优化”模式，提升高采样率下的吞吐。\n"
      "\n"
      "仅在 Windows 且 winrt 相关模块可用时生效；其它平台自动无操作。";
  module.attr("logger") =
      sensor::glue::call(sensor::glue::import_module("logging").attr("getLogger"), sensor::fennal::kModuleName);
  module.attr("_REQUEST_ATTR_CANDIDATES") =
      py::make_tuple("request_preferred_connection_parameters", "RequestPreferredConnectionParameters");

  sensor::fennal::add_connect_patch(module);
  sensor::fennal::add_high_throughput(module);
}
