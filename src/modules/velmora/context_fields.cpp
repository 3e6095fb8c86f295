#include "modules/velmora/context_fields.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include "modules/velmora/context.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/capi.hpp"
#include "pyglue/exit_safe.hpp"

namespace sensor::velmora {

namespace {

int refuse_delete(const char* name) {
  PyErr_Format(PyExc_AttributeError, "cannot delete %s", name);
  return -1;
}

template <std::atomic<bool>& (core::decoding::DecoderCore::*Flag)()>
PyObject* get_flag(PyObject* self, void*) {
  return PyBool_FromLong((state_of(self).decoder.*Flag)().load() ? 1 : 0);
}

template <std::atomic<bool>& (core::decoding::DecoderCore::*Flag)()>
int set_flag(PyObject* self, PyObject* value, void* name) {
  if (value == nullptr) return refuse_delete(static_cast<const char*>(name));
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  ContextState& state = state_of(self);
  (state.decoder.*Flag)().store(truth != 0);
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
    const double start = glue::host_float(value, "_illegal_jump_start_time");
    clock.stop();
    if (!std::isnan(start)) clock.start_if_stopped(start);
    return 0;
  });
}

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
  ContextState& state = state_of(self);
  return glue::without_gil([&] {
    auto locked = state.decoder.lock();
    return read(*locked);
  });
}

PyObject* get_buffer(PyObject* self, void*) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const std::vector<std::uint8_t> bytes = snapshot(self, [](core::decoding::DecoderState& state) {
      const auto view = state.buffer().bytes();
      return std::vector<std::uint8_t>(view.begin(), view.end());
    });
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
  });
}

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
      std::array<Entries, kTemplateCount> out;
      for (std::size_t i = 0; i < kTemplateCount; ++i) {
        const auto& pending = state.slot(static_cast<core::decoding::LumetType>(i)).pending;
        for (std::size_t p = 0; p < pending.size(); ++p) out[i].emplace_back(pending[p].index, pending[p].bytes);
      }
      return out;
    });
    py::dict map;
    for (std::size_t i = 0; i < kTemplateCount; ++i) {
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

using core::decoding::DecoderCore;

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
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyGetSetDef* context_getset() { return kGetSet; }

}  // namespace sensor::velmora
