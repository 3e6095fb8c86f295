// A dongle's transport stays open across scans and connections: the scanner's stop
// only stops scanning and powers the host stack's device off, and a client's
// transport close only forgets its device. Closing and reopening libusb contexts
// while their event threads run is what brought the worker down.
#include "corrections.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/exit_safe.hpp"

namespace sensor::gavrin {

namespace {

glue::Coro stop_scanning_keep_transport(py::object scanner) {
  const py::object device = scanner.attr("_dev");
  if (device.is_none()) glue::raise_error(PyExc_RuntimeError, "Scanner not started");
  co_await glue::call_method(device, "stop_scanning");
  co_await glue::call_method(device, "power_off");
  scanner.attr("_dev") = py::none();
  co_return py::none();
}

py::object patched_scanner_stop(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto [self] = glue::bind_arguments<1>(glue::Signature{"patched_scanner_stop", kSelf, 1}, args, nargs, kwnames);
  return stop_scanning_keep_transport(py::reinterpret_borrow<py::object>(self))
      .named("patched_scanner_stop")
      .to_python();
}

glue::Coro forget_device(py::object client) {
  client.attr("_dev") = py::none();
  co_return py::none();
}

py::object patched_close_transport(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto [self] =
      glue::bind_arguments<1>(glue::Signature{"patched_close_transport", kSelf, 1}, args, nargs, kwnames);
  return forget_device(py::reinterpret_borrow<py::object>(self)).named("patched_close_transport").to_python();
}

Patch prepare() {
  const py::object client = glue::import_module("sensor.ziziv_bumble.client").attr("ZizivClientBumble");
  const py::object scanner = glue::import_module("sensor.ziziv_bumble.scanner").attr("ZizivScannerBumble");
  return {scanner,
          {{scanner, "stop", glue::stateful_function<&patched_scanner_stop>(py::none(), "patched_scanner_stop")},
           {client, "_close_transport",
            glue::stateful_function<&patched_close_transport>(py::none(), "patched_close_transport")}}};
}

}  // namespace

const Correction kTransportReuse{"_patch_bumble_transport_reuse",
                                 "Host-mode scanners and clients leave their dongle's transport open.",
                                 "_sensor_sdk_reuse_patched", &prepare};

}  // namespace sensor::gavrin
