// The C++ values of the data context's fields that the intake reads at every
// burst, and the objects they were set to. The context holds them; the
// fields' getters and setters are context_fields.hpp's.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace sensor::velmora {

// notify_map's keys, in the order of a fresh context's map.
inline constexpr std::string_view kNotifyKeys[] = {
    "NTF_GEST",      "NTF_EMG", "NTF_EEG",  "NTF_ECG",          "NTF_IMU",         "NTF_BRTH",       "NTF_MAG_ANGLE",
    "NTF_IMPEDANCE", "NTF_PPG", "NTF_SPO2", "NTF_ZENTOR_EULER", "NTF_ZENTOR_QUAT", "NTF_ZENTOR_ACC", "NTF_ZENTOR_GYRO"};

// An integer field as the C++ tests it: the low 64 bits of the int it holds
// (Python's `&` with a bit below 64 agrees with them for any int, negative or
// long). A value that is no int is tested through Python's own operators.
struct IntBits {
  std::uint64_t low = 0;
  bool is_int = true;
};

// notify_map's switches, one bit per key of kNotifyKeys, read again from the
// mapping only when it may have changed: a dict is watched for changes, any
// other mapping is read at every use.
struct NotifySwitches {
  std::uint32_t on = 0;
  std::uint64_t read_at = 0;  // the count of watched changes when `on` was read
  bool fresh = false;
  bool watched = false;
};

// The C++ values of the fields read at every burst, and of the sensor's kind and init's flag (GIL).
struct BurstFields {
  IntBits feature_map;   // featureMap
  IntBits notify_flags;  // notifyDataFlag
  NotifySwitches switches;
  // The switches of the stream that runs, or ran last, as they were at its
  // start: its decoder holds them to its end (none before any stream).
  std::optional<std::uint32_t> stream_switches;
  bool contains_qat6 = false;     // isContainQAT6
  bool data_log_enabled = false;  // _data_log_enabled
  bool initing = false;           // _is_initing
  bool universal_stream = false;  // isUniversalStream
  bool new_emg = false;           // isNewEMG
};

// The objects those fields were set to, given back as they were (strong
// references in the context object; null only once the collector cleared it).
struct BurstObjects {
  PyObject* feature_map;
  PyObject* notify_flags;
  PyObject* notify_map;
  PyObject* raw_queue;
};

}  // namespace sensor::velmora
