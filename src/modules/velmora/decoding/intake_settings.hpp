// What a burst of decoding reads of the context's fields, read once with the
// GIL before the burst.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

#include "core/decoding/decoder_core.hpp"

namespace sensor::velmora {

// What a burst decodes with of the context's fields, besides its templates.
struct ConfigSettings {
  std::uint64_t feature_map = 0;
  bool contains_qat6 = false;
  std::optional<std::int64_t> impedance_channel_count;
  bool framed = false;  // notifyDataFlag holds DNF_CONCAT_BLE
};

// GIL. The settings of the configuration as the context's fields hold them now.
ConfigSettings read_config_settings(PyObject* self);
// `config`: what the decoder's configuration says (config_commits.hpp); the rest is read now.
core::decoding::BurstSettings burst_settings(PyObject* self, const ConfigSettings& config, pybind11::handle on_error);

// Both data-log switches: the process's DATA switch and this sensor's.
bool data_log_on(PyObject* self);

}  // namespace sensor::velmora
