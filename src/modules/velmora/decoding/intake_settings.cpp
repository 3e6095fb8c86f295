/*
 * Reads, with the GIL, the context fields that a burst of decoding needs, so that the burst itself
 * never touches a Python object. read_config_settings gathers the configuration part: feature
 * bits, the qat6 flag, the impedance channel total and the framing flag. burst_settings adds what
 * is read at the moment of the call: the PPG and SpO2 decoder switches, the process's data-log
 * switch and whether errors are reported. Its config argument need not be the fields as they are
 * now; the caller decides which configuration it is.
 */
#include "modules/velmora/decoding/intake_settings.hpp"

#include "modules/velmora/context.hpp"
#include "modules/velmora/context_fields.hpp"
#include "pyglue/sdk_log.hpp"

namespace sensor::velmora {

namespace py = pybind11;

namespace {

constinit glue::Name g_device_info{"_device_info"};
constinit glue::Name g_eeg_channels{"EegChannelCount"};
constinit glue::Name g_ecg_channels{"EcgChannelCount"};
constinit glue::Name g_emg_channels{"EmgChannelCount"};

// EEG + ECG + EMG channel counts of the device information; unset without one
// (or with counts that are not integers), which impedance packages then report.
std::optional<std::int64_t> impedance_channel_count(PyObject* self) {
  // With counts 8, 1 and 0 the total is 9. A missing attribute, whose AttributeError is cleared,
  // or a value that is not an int, is negative, overflows long long or exceeds 1 << 20 leaves the
  // whole result unset rather than giving a partial sum.
  const py::object info = field(self, g_device_info);
  if (info.is_none()) return std::nullopt;
  std::int64_t total = 0;
  for (glue::Name* name : {&g_eeg_channels, &g_ecg_channels, &g_emg_channels}) {
    PyObject* value = PyObject_GetAttr(info.ptr(), name->get().ptr());
    if (value == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    int overflow = 0;
    // PyLong_Check comes first so a non-int never reaches the conversion, and a non-zero overflow
    // means the int does not fit in long long.
    const long long count = PyLong_Check(value) ? PyLong_AsLongLongAndOverflow(value, &overflow) : 0;
    // Capping each count at 1 << 20 (1048576) keeps the sum of three far inside int64.
    const bool usable = PyLong_Check(value) && overflow == 0 && count >= 0 && count <= 1 << 20;
    // GetAttr returned a new reference, so it is released before either return below.
    Py_DECREF(value);
    if (!usable) return std::nullopt;
    total += count;
  }
  return total;
}

}  // namespace

ConfigSettings read_config_settings(PyObject* self) {
  return {.feature_map = feature_bits(self),
          .contains_qat6 = contains_qat6(self),
          .impedance_channel_count = impedance_channel_count(self),
          .framed = concat_flag_holds(self)};
}

core::decoding::BurstSettings burst_settings(PyObject* self, const ConfigSettings& config, py::handle on_error) {
  core::decoding::BurstSettings settings;
  settings.feature_map = config.feature_map;
  settings.ppg_switch_on = decoder_switch_on(self, "NTF_PPG");
  settings.spo2_switch_on = decoder_switch_on(self, "NTF_SPO2");
  settings.contains_qat6 = config.contains_qat6;
  settings.impedance_channel_count = config.impedance_channel_count;
  settings.data_log_enabled = sdklog::data_enabled();
  // Reporting is on only for a non-null handle that is not None and that Python's bool() finds
  // true; a __bool__ that raises makes the py::bool_ conversion throw.
  settings.report_errors = on_error && !on_error.is_none() && py::bool_(py::reinterpret_borrow<py::object>(on_error));
  return settings;
}

// The && short-circuits, so this context's own flag is not read while the process switch is off.
bool data_log_on(PyObject* self) { return sdklog::data_enabled() && data_log_enabled(self); }

}  // namespace sensor::velmora
