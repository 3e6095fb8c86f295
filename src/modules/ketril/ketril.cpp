// sensor.ketril: the SDK's logging facade on the host's logging facility.
#include "facade.hpp"
#include "handler_types.hpp"
#include "log_files.hpp"
#include "record_calls.hpp"
#include "record_writer.hpp"

#include "pyglue/exit_hook.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/runtime.hpp"
#include "pyglue/sdk_log_facade.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;
namespace ketril = sensor::ketril;

PYBIND11_MODULE(ketril, module) {
  sensor::glue::initialize();
  module.doc() = "The SDK's logging facade: tagged records, the DATA level, log files and their writer threads.";

  py::module_ logging = sensor::glue::import_module("logging");
  module.attr("DATA_LOG_LEVEL") = ketril::kDataLogLevel;
  sensor::glue::call_method(logging, "addLevelName", ketril::kDataLogLevel, "DATA");

  ketril::add_record_queue_type(module);
  ketril::add_record_writer_type(module);
  ketril::add_handler_types(module, logging);

  ketril::create_facade(module);
  ketril::add_main_file_helpers();
  ketril::add_switches();
  ketril::add_main_file_operations();
  ketril::add_controller_operations();
  ketril::add_stop();
  ketril::add_record_calls();
  sensor::sdklog::install_facade(&ketril::make_record);

  // After the SDK loops have stopped and before logging's own shutdown (registered
  // earlier), so the queues are written out first.
  sensor::glue::at_exit(sensor::glue::ExitPhase::FlushLogs,
                        [] { sensor::glue::call_method(ketril::facade().ketril, "stop"); });
}
