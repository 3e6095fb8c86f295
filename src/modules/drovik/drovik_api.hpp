// What other extension modules use of sensor.drovik's record types. The types
// are registered once, by sensor.drovik; a module that works with them takes
// this table from the capsule sensor.drovik._C_API, so every module sees the
// same types and the same record layout.
#pragma once

#include "core/records/lumet_record.hpp"
#include "core/records/record_storage.hpp"

#include "pyglue/shared_api.hpp"

#include <Python.h>
#include <pybind11/pybind11.h>

namespace sensor::drovik {

// A sensor.drovik.Sample instance: its fields are exactly a SampleValue.
struct SampleObject {
  PyObject_HEAD core::records::SampleValue value;
};

struct DrovikApi {
  glue::SharedApiHeader header;
  PyTypeObject* sample_type;
  PyTypeObject* lumet_type;
  // New references, or nullptr with a Python error set.
  PyObject* (*new_sample)();
  PyObject* (*new_lumet)();
  // Lumet.reset(); 0, or -1 with a Python error set.
  int (*reset_lumet)(PyObject* lumet);
  // The record's channelSamples list (a new reference): samples held in C++
  // become Sample objects now.
  PyObject* (*channel_samples)(PyObject* lumet);
  // Swaps every field of `record` into the Lumet; its samples stay in C++
  // until they are read. `record` receives the Lumet's previous storage
  // (capacity to reuse). 0, or -1 with a Python error set (a MAC that is not
  // UTF-8 is refused and nothing is swapped).
  int (*adopt_record)(PyObject* lumet, core::records::LumetRecord* record);
  // The Lumet's own fields, read and written in place while the GIL is held
  // (its samples may live in its channelSamples list instead); nullptr with a
  // Python error set for anything that is not a Lumet.
  core::records::LumetRecord* (*record_of)(PyObject* lumet);
  // Lumet.clear(); 0, or -1 with a Python error set.
  int (*clear_lumet)(PyObject* lumet);
  // The Lumet's samples as C++ values: its own storage while they were not read, else `scratch` filled from its
  // channelSamples list; nullptr when that list holds anything but lists of Sample. `lumet` is a Lumet.
  const core::records::ChannelSamples* (*samples_of)(PyObject* lumet, core::records::ChannelSamples* scratch);
  // A record rebuilt from the bytes of its pickle state, as sensor.drovik._lumet_from_state(state) rebuilds it: a
  // new reference, or nullptr with that call's error set.
  PyObject* (*lumet_from_state)(const std::uint8_t* state, std::size_t size);
  // The process's record storage: every Lumet that goes gives its storage
  // back to it, and records made in C++ take theirs from it.
  core::records::RecordStorage* record_storage;
  // Makes `pool_type` a pool whose acquire_sample() runs in C++: from_flatbuffers_pooled
  // takes the samples of a pool of exactly that type through `acquire_sample` (a new
  // reference, or nullptr with a Python error set) instead of a Python call. A pool
  // module registers its type when it loads, so this module needs nothing of it.
  void (*register_sample_pool)(PyTypeObject* pool_type, PyObject* (*acquire_sample)(PyObject* pool));
};

inline constexpr std::uint32_t kApiVersion = 5;
inline constexpr const char* kApiCapsule = "sensor.drovik._C_API";

// Imports sensor.drovik on first use; the GIL is held.
inline const DrovikApi& drovik_api() { return glue::import_api<DrovikApi>("sensor.drovik", kApiCapsule, kApiVersion); }

inline bool is_sample(PyObject* object, const DrovikApi& api) { return Py_TYPE(object) == api.sample_type; }

inline core::records::SampleValue& sample_value(PyObject* sample) {
  return reinterpret_cast<SampleObject*>(sample)->value;
}

}  // namespace sensor::drovik
