// The record types of sensor.drovik, shared by its source files.
#pragma once

#include "drovik_api.hpp"

#include "core/records/lumet_record.hpp"
#include "pyglue/declaration.hpp"

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <vector>

namespace sensor::drovik {

namespace py = pybind11;

// Where a record's samples are. Until they are read the channelSamples list is
// empty, and only a list that nobody else holds is left so, so no one can
// observe the difference. The transitions are in lumet_type.cpp, one block.
enum class SampleState : std::uint8_t {
  Read,     // Sample objects in the channelSamples list
  Pending,  // C++ values in record.channel_samples: a batch adopted or rebuilt, not yet read
  Folded,   // the state in `folded`, whose fields `record` holds: a batch unpickled, not yet read
};

// A sensor.drovik.Lumet instance.
struct LumetObject {
  PyObject_HEAD core::records::LumetRecord record;
  PyObject* channel_samples;
  SampleState samples;
  std::vector<std::uint8_t> folded;  // empty unless Folded
};

// The process's record storage (drovik_api.hpp).
core::records::RecordStorage& record_storage();

// Made at module init.
void add_sample_type(py::module_& module);
void add_lumet_type(py::module_& module);
void add_data_type(py::module_& module);

PyTypeObject* sample_type();
PyTypeObject* lumet_type();

// New references.
PyObject* make_sample(const core::records::SampleValue& value);
PyObject* make_lumet();
// A record rebuilt from its state's bytes, as a pickled record is loaded; raises what a bad state raises.
PyObject* lumet_from_state_bytes(std::span<const std::uint8_t> state);

LumetObject& lumet_of(PyObject* object);
bool is_lumet(PyObject* object);

// Record operations shared by the type, the conversion and the C API.
void reset_lumet(LumetObject& lumet);
// Lumet.clear(): the same list, emptied; package counting restarts; the configuration stays.
void clear_lumet(LumetObject& lumet);
// The samples now in lumet.record.channel_samples become the record's samples: Pending (Read when someone else
// holds the list).
void take_pending(LumetObject& lumet);
// Folded samples read from their state into lumet.record.channel_samples: Pending.
void unfold(LumetObject& lumet);
// The channelSamples list, with pending samples made into Sample objects.
py::list channel_list(LumetObject& lumet);
// The samples in C++ form: the pending storage, or `scratch` filled from the
// list. False when the list holds something other than lists of Sample.
bool samples_of(LumetObject& lumet, core::records::ChannelSamples& scratch,
                const core::records::ChannelSamples*& samples);

// The DataType member of a value (new reference), or the plain int when it is
// none. to_data_type raises ValueError for a non-member, as DataType(v) does.
PyObject* data_type_value(std::int64_t value);
py::object to_data_type(std::int64_t value);

// Lumet.to_flatbuffers and the two rebuilding class methods.
py::bytes lumet_to_flatbuffers(LumetObject& lumet);
py::object lumet_from_flatbuffers(PyObject* cls, glue::Arguments<1> arguments);
py::object lumet_from_flatbuffers_pooled(PyObject* cls, glue::Arguments<3> arguments);
// DrovikApi::register_sample_pool.
void register_sample_pool(PyTypeObject* pool_type, PyObject* (*acquire_sample)(PyObject* pool));

}  // namespace sensor::drovik
