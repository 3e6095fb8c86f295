// The run-time corrections of the host stack and of the host-mode adapter, each
// installed once per process by its `_patch_bumble_*` module function.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::gavrin {

namespace py = pybind11;

void add_host_reset_patch(py::module_& module);
void add_client_connect_patch(py::module_& module);
void add_usb_close_patch(py::module_& module);
void add_transport_reuse_patch(py::module_& module);
void add_connection_params_patch(py::module_& module);

// The installers in the order they are applied; the first failure stops the rest.
inline constexpr const char* kInstallerNames[] = {
    "_patch_bumble_host_reset",      "_patch_bumble_client_connect",    "_patch_bumble_usb_close",
    "_patch_bumble_transport_reuse", "_patch_bumble_connection_params",
};

}  // namespace sensor::gavrin
