/*
 * Implements the context object's property table and the C++ side of the fields the intake reads
 * at every burst. The decoder core's fields (running and transferring flags, progress and jump
 * clocks, the reassembly buffer, impedance and reorder lists) are read by getters that copy under
 * the decoder's lock with the GIL released. Each per-burst field keeps the object it was set to,
 * handed back by its getter, beside a C++ value the intake tests without calling Python. The
 * notify switches are cached as a bit set and read again only after a dict watcher counts a
 * change, or at every use when the mapping is not watched. The switches held at a stream's start
 * let the decoder keep its view until that stream ends.
 */
#include "modules/velmora/context_fields.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/device_link/data_subscription.hpp"
#include "modules/velmora/context.hpp"
#include "modules/velmora/decoding/queue_access.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/capi.hpp"
#include "pyglue/exit_safe.hpp"

namespace sensor::velmora {

namespace {

// A setter receives null on `del`; this turns that into an AttributeError naming the field and
// gives -1, the setter's failure value.
int refuse_delete(const char* name) {
  return glue::guarded(-1,
                       [&]() -> int { glue::raise_error(PyExc_AttributeError, std::string("cannot delete ") + name); });
}

// One getter per atomic flag of the decoder core, chosen at compile time by member-function
// pointer.
template <std::atomic<bool>& (core::decoding::DecoderCore::*Flag)()>
PyObject* get_flag(PyObject* self, void*) {
  return PyBool_FromLong((state_of(self).decoder.*Flag)().load() ? 1 : 0);
}

template <std::atomic<bool>& (core::decoding::DecoderCore::*Flag)()>
int set_flag(PyObject* self, PyObject* value, void* name) {
  if (value == nullptr) return refuse_delete(static_cast<const char*>(name));
  // PyObject_IsTrue gives -1 with the exception already set when the value's truth test fails;
  // that is passed back unchanged.
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  ContextState& state = state_of(self);
  (state.decoder.*Flag)().store(truth != 0);
  // The idle intake tests these flags, so it is woken only after the store, letting it see the new
  // value when it tests again.
  state.intake_wake->fire();
  return 0;
}

PyObject* get_progress(PyObject* self, void*) {
  return PyFloat_FromDouble(state_of(self).decoder.last_progress_time());
}
int set_progress(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) return refuse_delete("_last_progress_time");
  return glue::guarded(-1, [&] {
    state_of(self).decoder.set_last_progress_time(glue::host_float(value, "_last_progress_time"));
    return 0;
  });
}

// None while no package-index irregularity is unresolved.
PyObject* get_jump_clock(PyObject* self, void*) {
  const auto& clock = state_of(self).decoder.jump_clock();
  if (!clock.running()) Py_RETURN_NONE;
  return PyFloat_FromDouble(clock.started_at());
}
int set_jump_clock(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) return refuse_delete("_illegal_jump_start_time");
  return glue::guarded(-1, [&] {
    auto& clock = state_of(self).decoder.jump_clock();
    if (value == Py_None) {
      clock.stop();
      return 0;
    }
    // A NaN start leaves the clock stopped, so assigning NaN reads back as None.
    const double start = glue::host_float(value, "_illegal_jump_start_time");
    // Stopped first so that start_if_stopped always takes the new start in place of any running
    // one.
    clock.stop();
    if (!std::isnan(start)) clock.start_if_stopped(start);
    return 0;
  });
}

// None and an empty optional stand for each other here and in time_or_none, so these fields read
// back None after None is set.
PyObject* optional_time(std::optional<double> time) {
  if (!time) Py_RETURN_NONE;
  return PyFloat_FromDouble(*time);
}

std::optional<double> time_or_none(PyObject* value, const char* name) {
  if (value == Py_None) return std::nullopt;
  return glue::host_float(value, name);
}

PyObject* get_restarting(PyObject* self, void*) { return PyBool_FromLong(state_of(self).stream.restarting() ? 1 : 0); }
int set_restarting(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) return refuse_delete("_is_restarting_stream");
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  state_of(self).stream.set_restarting(truth != 0);
  return 0;
}

// The watchdog's link-down episode.
PyObject* get_disconnected_since(PyObject* self, void*) { return optional_time(state_of(self).link.down_since()); }
int set_disconnected_since(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) return refuse_delete("_disconnected_start_time");
  return glue::guarded(-1, [&] {
    state_of(self).link.set_down_since(time_or_none(value, "_disconnected_start_time"));
    return 0;
  });
}
PyObject* get_reconnect_requested(PyObject* self, void*) {
  return PyBool_FromLong(state_of(self).link.requested() ? 1 : 0);
}
int set_reconnect_requested(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) return refuse_delete("_reconnect_requested");
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  state_of(self).link.set_requested(truth != 0);
  return 0;
}

// For tests: the context's clock pinned to a time, or the wall clock for None.
PyObject* get_fixed_clock(PyObject* self, void*) { return optional_time(state_of(self).clock.pinned()); }
int set_fixed_clock(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) return refuse_delete("_fixed_clock");
  return glue::guarded(-1, [&] {
    state_of(self).clock.pin(time_or_none(value, "_fixed_clock"));
    return 0;
  });
}

// Snapshots taken under the decoder's lock, the GIL released while it is taken.
template <typename Read>
auto snapshot(PyObject* self, Read&& read) {
  // The decoder's lock is waited for with the GIL released, so waiting never holds the GIL; read()
  // runs without the GIL and must only copy into plain C++ values.
  ContextState& state = state_of(self);
  return glue::without_gil([&] {
    auto locked = state.decoder.lock();
    return read(*locked);
  });
}

PyObject* get_buffer(PyObject* self, void*) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // The bytes are copied while locked, and the Python bytes object is built only after the lock
    // is dropped and the GIL is held again.
    const std::vector<std::uint8_t> bytes = snapshot(self, [](core::decoding::DecoderState& state) {
      const auto view = state.buffer().bytes();
      return std::vector<std::uint8_t>(view.begin(), view.end());
    });
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
  });
}

// One getter per list of ImpedanceLists, chosen by data-member pointer: impedanceData and
// saturationData.
template <std::vector<double> core::decoding::ImpedanceLists::* List>
PyObject* get_impedance_list(PyObject* self, void*) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const std::vector<double> values =
        snapshot(self, [](core::decoding::DecoderState& state) { return state.impedance_lists().*List; });
    py::list list;
    for (const double value : values) list.append(value);
    return list.release().ptr();
  });
}

// The reorder lists by template slot: (package index, package bytes) pairs, oldest first.
PyObject* get_pending(PyObject* self, void*) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    using Entries = std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>>;
    const auto lists = snapshot(self, [](core::decoding::DecoderState& state) {
      // Only plain vectors leave the lock; the tuples, bytes and dict are built afterwards.
      std::array<Entries, kTemplateCount> out;
      for (std::size_t i = 0; i < kTemplateCount; ++i) {
        const auto& pending = state.slot(static_cast<core::decoding::LumetType>(i)).pending;
        for (std::size_t p = 0; p < pending.size(); ++p) out[i].emplace_back(pending[p].index, pending[p].bytes);
      }
      return out;
    });
    py::dict map;
    for (std::size_t i = 0; i < kTemplateCount; ++i) {
      // Empty slots are left out, so a context with nothing pending gives an empty dict; keys are
      // the slot numbers 0 to kTemplateCount - 1.
      if (lists[i].empty()) continue;
      py::list entries;
      for (const auto& [index, bytes] : lists[i]) {
        entries.append(py::make_tuple(index, py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
      }
      map[py::int_(i)] = entries;
    }
    return map.release().ptr();
  });
}

// --- the per-burst fields -------------------------------------------------------

// Changes seen on watched notify_map dicts, all of them: a change to any bumps
// it, and each context reads its switches again at its next use. Maps change
// at init and at the user's switching, never per burst.
std::atomic<std::uint64_t> g_watched_changes{0};
int g_watcher = -1;  // none when the host has no watcher left: every map is then read at each use

// Counts every event on every watched dict, whichever context holds it; returning 0 reports no
// error.
int note_watched_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
  g_watched_changes.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

BurstFields& fields_of(PyObject* self) { return state_of(self).fields; }
BurstObjects& objects_of(PyObject* self) { return context_of(self).burst_objects; }

// A slot the collector cleared reads as None rather than null.
py::object held(PyObject* object) {
  return object != nullptr ? py::reinterpret_borrow<py::object>(object) : py::object(py::none());
}

// The new reference is taken before the old one is dropped, so setting a field to the object it
// already holds does not free that object.
void replace(PyObject*& slot, py::handle value) {
  PyObject* old = slot;
  slot = py::reinterpret_borrow<py::object>(value).release().ptr();
  Py_XDECREF(old);  // last: releasing it may run Python code that reads the field
}

// PyLong_AsUnsignedLongLongMask wraps modulo 2**64: -1 gives all 64 bits set, which agrees with
// Python's -1 & bit for any bit below 64.
IntBits int_bits(py::handle value) {
  if (!PyLong_Check(value.ptr())) return {.low = 0, .is_int = false};
  return {.low = PyLong_AsUnsignedLongLongMask(value.ptr()), .is_int = true};
}

// For a value that is no int, Python computes value & bit and takes its truth; a value without &
// raises, and the exception propagates.
bool holds_bit(const IntBits& bits, PyObject* object, std::uint64_t bit) {
  if (bits.is_int) return (bits.low & bit) != 0;
  const py::object masked = py::reinterpret_steal<py::object>(PyNumber_And(object, py::int_(bit).ptr()));
  if (!masked) throw py::error_already_set();
  return glue::truth(masked);
}

// Searches the 14 keys in order; an unknown key raises ValueError rather than reading as off.
std::size_t notify_index(std::string_view key) {
  const auto found = std::find(std::begin(kNotifyKeys), std::end(kNotifyKeys), key);
  if (found == std::end(kNotifyKeys)) glue::raise_error(PyExc_ValueError, "no notify switch " + std::string(key));
  return static_cast<std::size_t>(found - std::begin(kNotifyKeys));
}

// One switch as the mapping holds it; a missing key is off.
bool read_switch(PyObject* map, std::string_view key) {
  PyObject* value = nullptr;
  py::object item;
  const py::str name(key.data(), key.size());
  // A plain dict is read without running Python code; any other mapping goes through its
  // __getitem__, where only KeyError means missing.
  if (PyDict_CheckExact(map)) {
    value = PyDict_GetItemWithError(map, name.ptr());  // borrowed
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
  } else {
    item = py::reinterpret_steal<py::object>(PyObject_GetItem(map, name.ptr()));
    if (!item) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
      PyErr_Clear();
    }
    value = item.ptr();
  }
  // Only a str equal to "ON" turns a switch on; "on", True and 1 all read as off.
  return value != nullptr && PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, "ON") == 0;
}

std::uint32_t current_switches(PyObject* self) {
  NotifySwitches& switches = fields_of(self).switches;
  const std::uint64_t changes = g_watched_changes.load(std::memory_order_relaxed);
  // The cache holds only when it was read from a watched dict and the shared count is unchanged; a
  // change to any context's watched map makes every context read once more.
  if (switches.fresh && switches.watched && switches.read_at == changes) return switches.on;
  PyObject* map = objects_of(self).notify_map;
  std::uint32_t on = 0;
  // A null map, after the collector cleared it, gives every switch off.
  if (map != nullptr) {
    for (std::size_t i = 0; i < std::size(kNotifyKeys); ++i) {
      // Bit i follows kNotifyKeys' order: NTF_IMU, the fifth key, is bit 4, value 16.
      if (read_switch(map, kNotifyKeys[i])) on |= 1U << i;
    }
  }
  // `watched` is carried over, since only set_notify_map decides it.
  switches = {.on = on, .read_at = changes, .fresh = true, .watched = switches.watched};
  return on;
}

template <PyObject* BurstObjects::* Slot>
PyObject* get_object(PyObject* self, void*) {
  return held(objects_of(self).*Slot).release().ptr();
}

template <void (*Set)(PyObject*, py::handle)>
int set_object(PyObject* self, PyObject* value, void* name) {
  if (value == nullptr) return refuse_delete(static_cast<const char*>(name));
  return glue::guarded(-1, [&] {
    Set(self, value);
    return 0;
  });
}

// Getter and setter pair for each plain bool of BurstFields, chosen by data-member pointer.
template <bool BurstFields::* Field>
PyObject* get_bool(PyObject* self, void*) {
  return PyBool_FromLong(fields_of(self).*Field ? 1 : 0);
}

template <bool BurstFields::* Field>
int set_bool(PyObject* self, PyObject* value, void* name) {
  if (value == nullptr) return refuse_delete(static_cast<const char*>(name));
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  fields_of(self).*Field = truth != 0;
  return 0;
}

using core::decoding::DecoderCore;

// Entries whose closure is the field's name hand it to the shared setters for their delete error;
// the others name themselves. isDataTransfering has no setter, so assigning it raises
// AttributeError. The all-null entry ends the table.
PyGetSetDef kGetSet[] = {
    {"_is_running", get_flag<&DecoderCore::running>, set_flag<&DecoderCore::running>,
     "the context is alive; false for good after close()", const_cast<char*>("_is_running")},
    {"_is_data_transfering", get_flag<&DecoderCore::transferring>, set_flag<&DecoderCore::transferring>,
     "the stream is on", const_cast<char*>("_is_data_transfering")},
    {"isDataTransfering", get_flag<&DecoderCore::transferring>, nullptr, "the stream is on (read-only)", nullptr},
    {"_last_progress_time", get_progress, set_progress, "wall-clock time of the decoding's last progress", nullptr},
    {"_illegal_jump_start_time", get_jump_clock, set_jump_clock,
     "wall-clock start of an unresolved package-index jump, or None", nullptr},
    {"_is_restarting_stream", get_restarting, set_restarting, "a stream restart is running", nullptr},
    {"_disconnected_start_time", get_disconnected_since, set_disconnected_since,
     "wall-clock start of the link-down episode the watchdog sees, or None", nullptr},
    {"_reconnect_requested", get_reconnect_requested, set_reconnect_requested,
     "the watchdog asked for a reconnect in this link-down episode", nullptr},
    {"_fixed_clock", get_fixed_clock, set_fixed_clock,
     "for tests: the time the context's clock is pinned to, or None for the wall clock", nullptr},
    {"_concatDataBuffer", get_buffer, nullptr, "a copy of the frame-reassembly buffer", nullptr},
    {"impedanceData", get_impedance_list<&core::decoding::ImpedanceLists::impedance>, nullptr,
     "a copy of the last impedance values, one per channel", nullptr},
    {"saturationData", get_impedance_list<&core::decoding::ImpedanceLists::saturation>, nullptr,
     "a copy of the last saturation values, one per channel", nullptr},
    {"_pending_packages", get_pending, nullptr, "a copy of the reorder lists by template slot", nullptr},
    {"featureMap", get_object<&BurstObjects::feature_map>, set_object<&set_feature_map>, "the sensor's feature bits",
     const_cast<char*>("featureMap")},
    {"notifyDataFlag", get_object<&BurstObjects::notify_flags>, set_object<&set_notify_flags>, "the subscription flags",
     const_cast<char*>("notifyDataFlag")},
    {"notify_map", get_object<&BurstObjects::notify_map>, set_object<&set_notify_map>,
     "the notification switches by name: a stream is wanted when its switch is \"ON\"",
     const_cast<char*>("notify_map")},
    {"isContainQAT6", get_bool<&BurstFields::contains_qat6>, set_bool<&BurstFields::contains_qat6>,
     "the IMU packages carry quaternions", const_cast<char*>("isContainQAT6")},
    {"_data_log_enabled", get_bool<&BurstFields::data_log_enabled>, set_bool<&BurstFields::data_log_enabled>,
     "this sensor's data log is on", const_cast<char*>("_data_log_enabled")},
    {"_is_initing", get_bool<&BurstFields::initing>, set_bool<&BurstFields::initing>, "an init is running",
     const_cast<char*>("_is_initing")},
    {"isUniversalStream", get_bool<&BurstFields::universal_stream>, set_bool<&BurstFields::universal_stream>,
     "the sensor delivers the universal stream", const_cast<char*>("isUniversalStream")},
    {"isNewEMG", get_bool<&BurstFields::new_emg>, set_bool<&BurstFields::new_emg>,
     "an EMG sensor of the new generation", const_cast<char*>("isNewEMG")},
    {"_rawDataBuffer", get_object<&BurstObjects::raw_queue>, set_object<&set_raw_queue>,
     "the queue of the sensor's notifications", const_cast<char*>("_rawDataBuffer")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyGetSetDef* context_getset() { return kGetSet; }

// Once a watcher is held, later calls do nothing; a failed attempt leaves g_watcher at -1, so the
// next call tries again.
void watch_notify_maps() {
  if (g_watcher >= 0) return;
  g_watcher = PyDict_AddWatcher(note_watched_change);
  if (g_watcher < 0) PyErr_Clear();  // all taken: maps are read at each use
}

// int_bits reads the value before it is stored, so the C++ bits and the held object describe the
// same value.
void set_feature_map(PyObject* self, py::handle value) {
  fields_of(self).feature_map = int_bits(value);
  replace(objects_of(self).feature_map, value);
}

void set_notify_flags(PyObject* self, py::handle value) {
  fields_of(self).notify_flags = int_bits(value);
  replace(objects_of(self).notify_flags, value);
}

void set_notify_map(PyObject* self, py::handle value) {
  // A dict subclass may read its items its own way, so only a plain dict is watched.
  const bool watched = PyDict_CheckExact(value.ptr()) && g_watcher >= 0 && PyDict_Watch(g_watcher, value.ptr()) == 0;
  // Clears any error PyDict_Watch left; the map then counts as unwatched and is read at each use.
  if (!watched) PyErr_Clear();
  // Resetting `fresh` makes the next current_switches read the new map instead of bits cached from
  // the old one.
  fields_of(self).switches = {.fresh = false, .watched = watched};
  replace(objects_of(self).notify_map, value);
}

void set_raw_queue(PyObject* self, py::handle value) {
  // The data path's way to the queue is chosen here, where the queue is given.
  DataPathQueuePtr chosen = data_path_queue_for(value);
  replace(objects_of(self).raw_queue, value);
  std::swap(state_of(self).raw_queue, chosen);
}

DataPathQueuePtr raw_queue_of(PyObject* self) {
  ContextState& state = state_of(self);
  // Set by the field's setter; none only once the collector has cleared the context.
  if (!state.raw_queue) state.raw_queue = data_path_queue_for(raw_queue(self));
  return state.raw_queue;
}

void set_contains_qat6(PyObject* self, bool value) { fields_of(self).contains_qat6 = value; }
void set_data_log_enabled(PyObject* self, bool value) { fields_of(self).data_log_enabled = value; }
void set_initing(PyObject* self, bool value) { fields_of(self).initing = value; }
void set_universal_stream(PyObject* self, bool value) { fields_of(self).universal_stream = value; }
void set_new_emg(PyObject* self, bool value) { fields_of(self).new_emg = value; }

py::object feature_map(PyObject* self) { return held(objects_of(self).feature_map); }
py::object notify_flags(PyObject* self) { return held(objects_of(self).notify_flags); }
py::object notify_map(PyObject* self) { return held(objects_of(self).notify_map); }
py::object raw_queue(PyObject* self) { return held(objects_of(self).raw_queue); }
bool contains_qat6(PyObject* self) { return fields_of(self).contains_qat6; }
bool data_log_enabled(PyObject* self) { return fields_of(self).data_log_enabled; }
bool initing(PyObject* self) { return fields_of(self).initing; }
bool universal_stream(PyObject* self) { return fields_of(self).universal_stream; }
bool new_emg(PyObject* self) { return fields_of(self).new_emg; }

bool has_feature(PyObject* self, std::uint64_t bit) {
  return holds_bit(fields_of(self).feature_map, objects_of(self).feature_map, bit);
}

bool has_notify_flag(PyObject* self, std::uint64_t bit) {
  return holds_bit(fields_of(self).notify_flags, objects_of(self).notify_flags, bit);
}

bool concat_flag_holds(PyObject* self) {
  return has_notify_flag(self, static_cast<std::uint64_t>(core::device_link::DataSubscription::DNF_CONCAT_BLE));
}

// Only the low 64 bits are given, and 0 when featureMap holds no int.
std::uint64_t feature_bits(PyObject* self) { return fields_of(self).feature_map.low; }

// An unknown key raises ValueError before the switches are read.
bool switch_on(PyObject* self, std::string_view key) {
  const std::size_t index = notify_index(key);
  return (current_switches(self) >> index & 1U) != 0;
}

// Writes all fourteen keys as "ON" or "OFF", adding any that are missing; on a watched dict each
// write bumps the shared count, so the cache is rebuilt at its next use.
void set_notify_switches(PyObject* self, std::uint32_t on) {
  py::object map = notify_map(self);
  for (std::size_t i = 0; i < std::size(kNotifyKeys); ++i) {
    map[py::str(kNotifyKeys[i].data(), kNotifyKeys[i].size())] = (on >> i & 1U) != 0 ? "ON" : "OFF";
  }
}

// While this copy is set, decoder_switch_on answers from it rather than from the live map.
std::uint32_t hold_stream_switches(PyObject* self) {
  const std::uint32_t on = current_switches(self);
  fields_of(self).stream_switches = on;
  return on;
}

void restore_stream_switches(PyObject* self) {
  const std::optional<std::uint32_t> held = fields_of(self).stream_switches;
  if (!held) return;
  // The new generation's function switch carried these two to the sensor before the restart began, and the
  // sensor sends what both it and the subscription the stream began with let through.
  const std::uint32_t carried = new_emg(self) ? (1U << notify_index("NTF_EMG")) | (1U << notify_index("NTF_GEST")) : 0U;
  set_notify_switches(self, *held & (~carried | current_switches(self)));
}

// Before any stream has started, stream_switches is empty and the live map answers.
bool decoder_switch_on(PyObject* self, std::string_view key) {
  const std::size_t index = notify_index(key);
  const std::optional<std::uint32_t> held = fields_of(self).stream_switches;
  return ((held ? *held : current_switches(self)) >> index & 1U) != 0;
}

// For the type's traversal: Py_VISIT skips null slots and returns at once when visit gives a
// nonzero result.
int visit_burst_objects(const BurstObjects& objects, visitproc visit, void* arg) {
  for (PyObject* object : {objects.feature_map, objects.notify_flags, objects.notify_map, objects.raw_queue}) {
    Py_VISIT(object);
  }
  return 0;
}

// Py_CLEAR sets each slot to null before dropping its reference, so code run by the release finds
// the field reading as None.
void clear_burst_objects(BurstObjects& objects) {
  Py_CLEAR(objects.feature_map);
  Py_CLEAR(objects.notify_flags);
  Py_CLEAR(objects.notify_map);
  Py_CLEAR(objects.raw_queue);
}

}  // namespace sensor::velmora
