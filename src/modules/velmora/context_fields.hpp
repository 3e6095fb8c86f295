// The fields of OmbrelDataCtx that live in C++: flags and clocks read by other
// threads (in the decoder core), snapshots of the guarded decoding state, and
// the fields the intake reads at every burst, which the C++ reads as C++ values
// while Python reads and assigns them as before.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstddef>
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

PyGetSetDef* context_getset();

// Once, at the module's import: the watch on notify_map dicts.
void watch_notify_maps();

// The fields' values, set as Python's assignment sets them; the GIL is held.
void set_feature_map(PyObject* self, pybind11::handle value);
void set_notify_flags(PyObject* self, pybind11::handle value);
void set_notify_map(PyObject* self, pybind11::handle value);
void set_raw_queue(PyObject* self, pybind11::handle value);
void set_contains_qat6(PyObject* self, bool value);
void set_data_log_enabled(PyObject* self, bool value);
void set_initing(PyObject* self, bool value);
void set_universal_stream(PyObject* self, bool value);
void set_new_emg(PyObject* self, bool value);

pybind11::object feature_map(PyObject* self);
pybind11::object notify_flags(PyObject* self);
pybind11::object notify_map(PyObject* self);
pybind11::object raw_queue(PyObject* self);
bool contains_qat6(PyObject* self);
bool data_log_enabled(PyObject* self);
bool initing(PyObject* self);
bool universal_stream(PyObject* self);
bool new_emg(PyObject* self);

// featureMap & bit != 0, as Python's `&` answers it.
bool has_feature(PyObject* self, std::uint64_t bit);
// notifyDataFlag & bit != 0, likewise.
bool has_notify_flag(PyObject* self, std::uint64_t bit);
// The low 64 bits of featureMap; 0 for a value that is no int.
std::uint64_t feature_bits(PyObject* self);

// A switch is on only when its key is present and its value is exactly the text "ON".
bool switch_on(PyObject* self, std::string_view key);
// notify_map set from `on`, one bit per key of kNotifyKeys: "ON" or "OFF".
void set_notify_switches(PyObject* self, std::uint32_t on);
// A stream starts: from here to its end the decoder holds the switches it
// starts with, so that what the stream decodes is what its start was told
// (a change while it runs takes effect as the worker restarts it). Returns them.
std::uint32_t hold_stream_switches(PyObject* self);
// Whether the decoder decodes `key`'s data: the stream's held switch, or
// notify_map's own before any stream started.
bool decoder_switch_on(PyObject* self, std::string_view key);

// Calls visit on each of the objects (tp_traverse), and drops them (tp_clear).
int visit_burst_objects(const BurstObjects& objects, visitproc visit, void* arg);
void clear_burst_objects(BurstObjects& objects);

}  // namespace sensor::velmora
