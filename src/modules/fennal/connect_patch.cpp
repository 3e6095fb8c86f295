/*
 * Replaces connect on bleak's WinRT client class, on Windows only, and exposes two entry points to
 * Python. try_patch_connect imports the class, returns early when the class already carries the
 * marker, and otherwise swaps connect and sets the marker in one call. apply logs ordinary
 * exceptions at debug level and swallows them; _try_patch_connect lets them propagate.
 */
#include "connect_patch.hpp"

#include "connect_wrapper.hpp"
#include "host_access.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/foreign_method.hpp"

namespace sensor::fennal {

namespace {

constexpr const char* kMarker = "_high_throughput_patched";

void try_patch_connect() {
  if (!running_on_windows()) return;
  py::object client_class;
  try {
    client_class = glue::import_module("bleak.backends.winrt.client").attr("BleakClientWinRT");
  } catch (py::error_already_set& error) {
    // Only Exception subclasses are treated as an absent backend. Errors such as KeyboardInterrupt
    // are rethrown.
    if (!error.matches(PyExc_Exception)) throw;
    log_debug("ziziv WinRT backend not available: %s", error.value());
    return;  // no marker: a later call tries again
  }
  // The marker makes every later call a no-op once the replacement is in place.
  if (glue::is_marked(client_class, kMarker)) return;
  glue::replace_and_mark(client_class, kMarker,
                         {{client_class, "connect", make_connect_wrapper(client_class.attr("connect"))}});
  log_debug("Applied bleak WinRT high-throughput patch");
}

py::object try_patch_connect_call() {
  try_patch_connect();
  return py::none();
}

py::object apply_call() {
  try {
    try_patch_connect();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    log_debug("Failed to apply WinRT high-throughput patch: %s", error.value());
  }
  return py::none();
}

}  // namespace

void add_connect_patch(py::module_& module) {
  glue::def_function<&apply_call>(module, "apply", "在 Windows 上自动应用补丁。非 Windows 平台无操作。");
  glue::def_function<&try_patch_connect_call>(module, "_try_patch_connect",
                                              "给 ZizivClientWinRT.connect 打补丁，连接成功后自动设置高吞吐率参数。");
}

}  // namespace sensor::fennal
