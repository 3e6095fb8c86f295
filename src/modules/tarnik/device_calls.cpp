#include "device_calls.hpp"

#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"

namespace sensor::tarnik {

bool context_initialised(py::handle context) { return glue::truth(glue::call_method(context, "hasInit")); }

py::object turn_stream(py::handle context, bool on) {
  return glue::call_method(context, on ? "start_streaming" : "stop_streaming");
}

py::object battery_level(py::handle zentor) { return glue::call_method(zentor, "get_battery_level"); }

py::object close_link(py::handle zentor) { return glue::call_method(zentor, "disconnect"); }

py::object set_mode(py::handle zentor, py::handle mode) { return glue::call_method(zentor, "set_kordil_mode", mode); }

py::object set_app_control(py::handle zentor, py::handle open, py::handle close, py::handle stop) {
  return glue::call_method(zentor, "set_kordil_app_control", open, close, stop);
}

py::object allocate_dongle(py::handle backend) { return glue::call_method(backend, "allocate"); }

void release_dongle_spec(py::handle backend, py::handle spec) { glue::call_method(backend, "release", spec); }

py::object dongle_kwargs(py::handle backend, py::handle spec, DongleUse use) {
  return glue::call_method(backend, use == DongleUse::Scan ? "scanner_kwargs" : "client_kwargs", spec);
}

}  // namespace sensor::tarnik
