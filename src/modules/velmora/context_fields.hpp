// The fields of OmbrelDataCtx that live in C++: flags and clocks read by other
// threads (in the decoder core), snapshots of the guarded decoding state, and
// the fields the intake reads at every burst, which the C++ reads as C++ values
// while Python reads and assigns them as before.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string_view>

#include "modules/velmora/burst_fields.hpp"
#include "pyglue/data_path_queue.hpp"

namespace sensor::velmora {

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
// The way to the raw queue, chosen when the field is given its queue. The GIL is held.
glue::DataPathQueuePtr raw_queue_of(PyObject* self);
bool contains_qat6(PyObject* self);
bool data_log_enabled(PyObject* self);
bool initing(PyObject* self);
bool universal_stream(PyObject* self);
bool new_emg(PyObject* self);

// featureMap & bit != 0, as Python's `&` answers it.
bool has_feature(PyObject* self, std::uint64_t bit);
// notifyDataFlag & bit != 0, likewise.
bool has_notify_flag(PyObject* self, std::uint64_t bit);
// notifyDataFlag holds DNF_CONCAT_BLE: the device joins its notifications into frames.
bool concat_flag_holds(PyObject* self);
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
// A stream that runs on after its restart failed: notify_map back at the
// switches the stream holds; a new EMG generation's EMG and gesture switches,
// which its function switch carried already, stay on only where both were on.
void restore_stream_switches(PyObject* self);
// Whether the decoder decodes `key`'s data: the stream's held switch, or
// notify_map's own before any stream started.
bool decoder_switch_on(PyObject* self, std::string_view key);

// Calls visit on each of the objects (tp_traverse), and drops them (tp_clear).
int visit_burst_objects(const BurstObjects& objects, visitproc visit, void* arg);
void clear_burst_objects(BurstObjects& objects);

}  // namespace sensor::velmora
