// The configuration record between the replay-configuration map (a dict with
// dynamic values) and its 1024-byte payload.
#pragma once

#include <pybind11/pybind11.h>

#include <span>

namespace sensor::quillet {

namespace py = pybind11;

// encode_bin_config: the payload as bytes; the host's errors for values that must not pass.
py::bytes encode_config_map(py::handle config);

// decode_bin_config: the map, or None for a payload that is not a configuration record.
py::object decode_config_payload(py::handle payload);

void add_config_codec(py::module_& module);

}  // namespace sensor::quillet
