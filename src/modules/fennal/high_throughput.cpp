#include "high_throughput.hpp"

#include "host_access.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fastcall.hpp"

namespace sensor::fennal {

namespace {

constexpr const char* kFactoryNames[] = {"throughput_optimized", "ThroughputOptimized"};

// The throughput-optimised parameter set, or None. The bindings that bleak uses
// expose it as a property of the class; others as a factory to call. The first
// name that yields a value decides, even when that value is None.
py::object throughput_parameters(py::handle parameters_class) {
  for (const char* name : kFactoryNames) {
    try {
      py::object factory = glue::get_attribute(parameters_class, name);  // a property runs Python code
      return PyCallable_Check(factory.ptr()) ? glue::call(factory) : factory;
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) throw;
    }
  }
  return py::none();
}

py::object request_method(py::handle requester) {
  for (py::handle name : module_attribute("_REQUEST_ATTR_CANDIDATES")) {
    py::object method = glue::attribute_or_none(requester, name);
    if (!method.is_none()) return method;
  }
  return py::none();
}

py::object set_high_throughput_call(glue::Arguments<1> arguments) {
  const auto [backend] = arguments;
  return py::bool_(set_high_throughput(backend));
}

}  // namespace

bool set_high_throughput(py::handle backend) {
  if (!running_on_windows()) return false;
  const py::object requester = glue::attribute_or_none(backend, "_requester");
  if (requester.is_none()) return false;

  py::object parameters_class;
  try {
    parameters_class =
        glue::import_module("winrt.windows.devices.bluetooth").attr("BluetoothLEPreferredConnectionParameters");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    log_debug("winrt BluetoothLEPreferredConnectionParameters not available: %s", error.value());
    return false;
  }

  const py::object parameters = throughput_parameters(parameters_class);
  if (parameters.is_none()) {
    log_debug("BluetoothLEPreferredConnectionParameters.throughput_optimized not found");
    return false;
  }
  const py::object request = request_method(requester);
  if (request.is_none()) {
    log_debug("BluetoothLEDevice.request_preferred_connection_parameters not found");
    return false;
  }

  try {
    // Kept on the client object, so that the request lives as long as the client does.
    py::setattr(backend, "_high_throughput_request", glue::call(request, parameters));
    log_debug("Requested WinRT high-throughput connection parameters");
    return true;
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    log_debug("Failed to request high-throughput connection parameters: %s", error.value());
    return false;
  }
}

void add_high_throughput(py::module_& module) {
  glue::def_function<&set_high_throughput_call>(module, "_set_high_throughput", {"backend"},
                                                "尝试对已经连接成功的 bleak WinRT backend 设置高吞吐率连接参数。");
}

}  // namespace sensor::fennal
