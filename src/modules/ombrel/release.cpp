// The release of a profile: by the controller's shutdown (_destroy), or by the
// finaliser when the last reference goes. The finaliser runs on whatever
// thread dropped that reference (a callback thread, the result thread, the
// SDK loop), so it never waits: its disconnect is sent without a reply.
#include "core/profile/messages.hpp"
#include "profile.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/forced_unwind.hpp"
#include "pyglue/guarded_step.hpp"
#include "pyglue/sdk_log.hpp"
#include "pyglue/texts.hpp"

namespace sensor::ombrel {

namespace {

// Queued data callbacks drop themselves; queued power and error callbacks still run.
void let_go(PyObject* self) {
  ProfileState& state = state_of(self);
  state.sensor.release();
  state.callbacks->shutdown();
  state.records->shutdown();
}

}  // namespace

void destroy(PyObject* self) {
  if (switches_of(self).connected_or_ready()) {
    glue::run_or_handle([&] { disconnect(self, false); },
                        [](py::error_already_set& error) {
                          sdklog::error(kTag,
                                        std::string(core::profile::kDestroyFailure) + ": " + glue::error_text(error));
                        });
  }
  let_go(self);
}

void finalise(PyObject* self) {
  if (!glue::host_usable()) return;
  PyObject* pending = PyErr_GetRaisedException();  // a finaliser keeps the error being raised around it
  try {
    const py::object proxy = field(self, "_dorvalt");
    // A stopped proxy has no worker to tell.
    if (switches_of(self).connected_or_ready() && !proxy.is_none() &&
        glue::truth(glue::get_attribute(proxy, "_started"))) {
      py::dict command = command_map(core::profile::Command::Disconnect);
      command["device_mac"] = glue::get_attribute(field(self, "_device"), "Address");
      glue::call_method(proxy, "send_command", command);
    }
  } catch (py::error_already_set& error) {
    sdklog::error(kTag, std::string(core::profile::kDestroyFailure) + ": " + glue::error_text(error));
  }
  SENSOR_PASS_FORCED_UNWIND catch (...) { sdklog::error(kTag, core::profile::kDestroyFailure); }
  let_go(self);
  PyErr_SetRaisedException(pending);
}

py::object method_destroy(PyObject* self) {
  destroy(self);
  return py::none();
}

void add_release_methods(std::vector<PyMethodDef>& table) {
  table.push_back(glue::declare_method<&method_destroy>(
      "_destroy", "Releases the profile: disconnects a connected sensor and shuts the callback threads down."));
}

}  // namespace sensor::ombrel
