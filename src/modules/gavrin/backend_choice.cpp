/*
 * Chooses between bleak's native backend and host mode on USB dongles. resolve_bumble_backend
 * collects the mode and transport from the environment, the platform when it matters, and
 * callbacks that import the host stack, list dongles, check a spec and install corrections. It
 * passes these to choose_backend, which logs to the SDK sink. A returned spec list becomes a
 * BumbleBackend; no result becomes None.
 */
#include "backend_choice.hpp"

#include "bumble_backend.hpp"
#include "core/ble_backend/backend_choice.hpp"
#include "corrections.hpp"
#include "host_text.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/sdk_log.hpp"

#include <optional>
#include <string>
#include <vector>

namespace sensor::gavrin {

namespace {

namespace backend = core::ble_backend;

// An environment variable as text, unset as "", without the blanks around it.
py::str environment_text(const char* name) {
  const py::object environ = glue::import_module("os").attr("environ");
  // os.environ.get(name, "").strip(): an unset variable and a blank one both yield "".
  return glue::call_method(glue::call_method(environ, "get", name, ""), "strip");
}

// The error text of an ordinary failure of `step`, or nothing.
template <typename Step>
std::optional<std::string> failure_of(Step&& step) {
  try {
    step();
  } catch (py::error_already_set& error) {
    // Only Exception subclasses become error text; anything else propagates.
    if (!error.matches(PyExc_Exception)) throw;
    return error_text(error);
  }
  return std::nullopt;
}

// Module attributes are looked up at each call, as a Python module's globals are.
py::object gavrin_attribute(const char* name) { return glue::import_module("sensor.gavrin").attr(name); }

std::vector<std::string> texts_of(py::handle list) {
  std::vector<std::string> texts;
  // Each item is converted with str() before its bytes are taken.
  for (const py::handle item : py::iter(list)) texts.push_back(bytes_of(py::str(item)));
  return texts;
}

py::object resolve_bumble_backend() {
  backend::BackendChoiceInputs inputs;
  // The mode is lowercased first, so "Bumble" and "bumble" select the same mode.
  inputs.mode = bytes_of(glue::call_method(environment_text(backend::kBackendEnv), "lower"));
  inputs.transport = bytes_of(environment_text(backend::kTransportEnv));
  // For the modes "ziziv" and "bumble" the platform is never queried and stays unset.
  const bool platform_matters = inputs.mode != "ziziv" && inputs.mode != "bumble";
  if (platform_matters) {
    inputs.platform = glue::call(glue::import_module("platform").attr("system")).cast<std::string>();
  }
  // Any failure to load either component means the platform stack, not a worker that cannot start.
  inputs.load_host_stack = [] {
    return failure_of([] {
      glue::import_module("sensor.ziziv_bumble");
      glue::import_module("bumble");
    });
  };
  // The helper is looked up on sensor.gavrin at call time, so a replacement assigned to that
  // module is the one called.
  inputs.detect_dongles = [] { return texts_of(glue::call(gavrin_attribute("detect_usb_dongle_specs"))); };
  inputs.check_spec = [](const std::string& spec) {
    return failure_of([&] { make_transport_cfg(text_from_bytes(spec)); });
  };
  inputs.install_corrections = [] {
    return failure_of([] {
      // Corrections run in kCorrections order. The first one that raises ends the loop, and its
      // text is the failure reported.
      for (const Correction* correction : kCorrections) glue::call(gavrin_attribute(correction->name));
    });
  };
  const std::optional<std::vector<std::string>> specs = backend::choose_backend(inputs, &sdklog::sink());
  if (!specs) return py::none();
  py::list list;
  for (const std::string& spec : *specs) list.append(text_from_bytes(spec));
  // The class is fetched from the module at call time, like the other module attributes.
  return glue::call(gavrin_attribute("BumbleBackend"), list);
}

}  // namespace

void add_backend_choice(py::module_& module) {
  glue::def_function<&resolve_bumble_backend>(module, "resolve_bumble_backend",
                                              "A BumbleBackend for host mode on USB dongles, with the host stack's "
                                              "corrections installed, or None for bleak's native backend.");
}

}  // namespace sensor::gavrin
