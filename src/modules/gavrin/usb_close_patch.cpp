// The USB transport's close in an order libusb survives: the event thread is
// stopped and waited for before the interfaces, the device and the context are
// freed. A thread still inside libusb's event handling after the wait keeps them:
// freeing them under it is the crash this close exists to avoid.
#include "core/ble_backend/dongle_detection.hpp"
#include "corrections.hpp"
#include "host_text.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/guarded_step.hpp"
#include "pyglue/sdk_log.hpp"

namespace sensor::gavrin {

namespace {

using core::ble_backend::kBackendLogTag;

constexpr double kEventThreadJoinTimeout = 2.0;

void release_interface(py::handle device, py::handle interface) {
  glue::call_method(device, "releaseInterface", glue::call_method(interface, "getNumber"));
}

// Interfaces released, then the device and the context closed; the first failure ends it with one warning.
void free_usb_handles(py::handle transport) {
  glue::run_or_handle(
      [&] {
        const py::object device = transport.attr("device");
        release_interface(device, transport.attr("acl_interface"));
        const py::object sco_interface = transport.attr("sco_interface");
        if (glue::truth(sco_interface)) release_interface(device, sco_interface);
        glue::call_method(device, "close");
        glue::call_method(transport.attr("context"), "close");
      },
      [](py::error_already_set& error) {
        sdklog::warning(kBackendLogTag, "bumble USB close cleanup failed: " + error_text(error));
      });
}

void set_exit_flag(py::handle transport) {
  const py::object lock = transport.attr("lock");
  glue::call_method(lock, "acquire");
  try {
    transport.attr("event_loop_should_exit") = py::bool_(true);
  } catch (...) {
    glue::call_method(lock, "release");
    throw;
  }
  glue::call_method(lock, "release");
}

glue::Coro ordered_close(py::object transport) {
  // Reached both by the adapter and by the transport's own context exit: free once.
  if (glue::truth(glue::attribute_or_none(transport, "closed"))) co_return py::none();
  transport.attr("closed") = py::bool_(true);

  const py::object source = transport.attr("source");
  const py::object sink = transport.attr("sink");
  glue::call_method(source, "close");
  glue::call_method(sink, "close");
  for (const py::object& half : {source, sink}) {
    try {
      co_await glue::call_method(half, "terminate");
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) throw;
    }
  }
  set_exit_flag(transport);
  glue::try_step([&] { glue::call_method(transport.attr("context"), "interruptEventHandler"); });
  const py::object event_thread = transport.attr("event_thread");
  try {
    const py::object loop = glue::call(glue::import_module("asyncio").attr("get_running_loop"));
    co_await glue::call_method(loop, "run_in_executor", py::none(), event_thread.attr("join"), kEventThreadJoinTimeout);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
  }
  if (glue::truth(glue::call_method(event_thread, "is_alive"))) {
    sdklog::warning(kBackendLogTag, "bumble USB event thread still running after 2.0 s, USB device left open");
    co_return py::none();
  }
  free_usb_handles(transport);
  co_return py::none();
}

py::object patched_close(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto [self] = glue::bind_arguments<1>(glue::Signature{"patched_close", kSelf, 1}, args, nargs, kwnames);
  return ordered_close(py::reinterpret_borrow<py::object>(self)).named("patched_close").to_python();
}

Patch prepare() {
  glue::import_module("asyncio");
  const py::object transport = glue::import_module("bumble.transport.usb").attr("UsbTransport");
  return {transport, {{transport, "close", glue::stateful_function<&patched_close>(py::none(), "patched_close")}}};
}

}  // namespace

const Correction kUsbClose{"_patch_bumble_usb_close",
                           "USB transports stop and wait for their event thread (2.0 s at most) before freeing the "
                           "device and the libusb context.",
                           "_sensor_sdk_close_patched", &prepare};

}  // namespace sensor::gavrin
