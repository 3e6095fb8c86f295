// sensor.drovik.Sample: one decoded value, eight typed fields and no others.
#include "core/records/lumet_state.hpp"
#include "field_values.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/capi.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/native_type.hpp"
#include "records.hpp"

#include <array>
#include <cstddef>

namespace sensor::drovik {

namespace {

// The type object made by add_sample_type, kept for the process; make_sample and sample_type read
// it, so make_sample may only run after module init has added the type.
PyTypeObject* g_sample_type = nullptr;

// A constructor with no parameters: sample_new binds its signature to reject any positional or
// keyword argument, and its type_doc becomes the class docstring.
constexpr glue::Constructor<0> kConstructor{"Sample", {}, "One decoded value of one channel."};

core::records::SampleValue& value_of(PyObject* self) { return sample_value(self); }

// One getter and setter per int64 field, chosen by the member pointer; the closure passes the
// attribute name to int64_field for its error message, and guarded turns a thrown error into the
// -1 Python expects.
template <std::int64_t core::records::SampleValue::* Field>
PyObject* get_int(PyObject* self, void*) {
  return PyLong_FromLongLong(value_of(self).*Field);
}
template <std::int64_t core::records::SampleValue::* Field>
int set_int(PyObject* self, PyObject* value, void* name) {
  return glue::guarded(-1, [&] {
    value_of(self).*Field = int64_field(value, static_cast<const char*>(name));
    return 0;
  });
}
template <double core::records::SampleValue::* Field>
PyObject* get_real(PyObject* self, void*) {
  return PyFloat_FromDouble(value_of(self).*Field);
}
template <double core::records::SampleValue::* Field>
int set_real(PyObject* self, PyObject* value, void* name) {
  return glue::guarded(-1, [&] {
    value_of(self).*Field = real_field(value, static_cast<const char*>(name));
    return 0;
  });
}
// isLost reads as a Python bool; flag_field takes no name, which is why its entry's closure is
// null.
PyObject* get_lost(PyObject* self, void*) { return PyBool_FromLong(value_of(self).is_lost); }
int set_lost(PyObject* self, PyObject* value, void*) {
  return glue::guarded(-1, [&] {
    value_of(self).is_lost = flag_field(value);
    return 0;
  });
}

using core::records::SampleValue;
// Field order as the record lists them.
PyGetSetDef kFields[] = {
    {"rawData", get_int<&SampleValue::raw_data>, set_int<&SampleValue::raw_data>, "raw value", (void*)"rawData"},
    {"data", get_real<&SampleValue::data>, set_real<&SampleValue::data>, "value in physical units", (void*)"data"},
    {"impedance", get_real<&SampleValue::impedance>, set_real<&SampleValue::impedance>, "electrode impedance",
     (void*)"impedance"},
    {"saturation", get_real<&SampleValue::saturation>, set_real<&SampleValue::saturation>, "electrode saturation",
     (void*)"saturation"},
    {"sampleIndex", get_int<&SampleValue::sample_index>, set_int<&SampleValue::sample_index>,
     "running number in the stream", (void*)"sampleIndex"},
    {"isLost", get_lost, set_lost, "filled in for a lost package", nullptr},
    {"timeStampInMs", get_int<&SampleValue::time_stamp_ms>, set_int<&SampleValue::time_stamp_ms>,
     "time stamp in milliseconds", (void*)"timeStampInMs"},
    {"channelIndex", get_int<&SampleValue::channel_index>, set_int<&SampleValue::channel_index>, "channel number",
     (void*)"channelIndex"},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// guarded converts a C++ or Python exception from argument binding or allocation into a null
// return with the error set.
PyObject* sample_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    glue::bind_arguments<0>(kConstructor.signature(), args, kwargs);
    return type->tp_alloc(type, 0);  // zeroed: every field at its default
  });
}

// The type is read before tp_free releases the object, and its reference is dropped only
// afterwards, since each instance of a spec-made type holds one.
void sample_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Assigns a value-initialized SampleValue in place, so every existing reference to this Sample
// sees the reset.
py::object sample_reset(PyObject* self) {
  value_of(self) = core::records::SampleValue{};
  return py::none();
}

// The pickle state is a fixed-size byte string of kSampleStateTotal bytes written by
// write_sample_state; __setstate__ reads the same layout back.
py::object sample_getstate(PyObject* self) {
  std::array<std::uint8_t, core::records::kSampleStateTotal> state;
  core::records::write_sample_state(value_of(self), state);
  return py::bytes(reinterpret_cast<const char*>(state.data()), state.size());
}

// exact_bytes checks the argument under the name "state"; any error for a malformed state comes
// from read_sample_state.
py::object sample_setstate(PyObject* self, PyObject* state) {
  py::bytes bytes = glue::exact_bytes(state, "state");
  const std::string_view view = bytes;
  value_of(self) = core::records::read_sample_state({reinterpret_cast<const std::uint8_t*>(view.data()), view.size()});
  return py::none();
}

// Floats use {!r} so they print as Python reprs; is_lost becomes a Python bool and prints as True
// or False.
PyObject* sample_repr(PyObject* self) {
  const auto& v = value_of(self);
  py::str text = py::str(
                     "Sample(rawData={}, data={!r}, impedance={!r}, saturation={!r}, sampleIndex={}, "
                     "isLost={}, timeStampInMs={}, channelIndex={})")
                     .format(v.raw_data, v.data, v.impedance, v.saturation, v.sample_index, v.is_lost, v.time_stamp_ms,
                             v.channel_index);
  // release hands the caller the new reference.
  return text.release().ptr();
}

// tp_repr cannot let a C++ exception escape, and format may throw error_already_set.
PyObject* sample_repr_guarded(PyObject* self) {
  return glue::guarded<PyObject*>(nullptr, [&] { return sample_repr(self); });
}

PyMethodDef kMethods[] = {
    glue::declare_method<&sample_reset>("reset", "Every field back to its default."),
    glue::method<&sample_getstate>("__getstate__", nullptr),
    glue::method<&sample_setstate>("__setstate__", nullptr),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(sample_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(sample_dealloc)},
    {Py_tp_getset, kFields},
    {Py_tp_methods, kMethods},
    {Py_tp_repr, reinterpret_cast<void*>(sample_repr_guarded)},
    {Py_tp_doc, const_cast<char*>(kConstructor.type_doc())},
    {0, nullptr},
};

// Immutable and without Py_TPFLAGS_BASETYPE, so neither the type's attributes nor subclassing are
// open, and with no instance dict the eight getset fields are the only attributes; no GC flag, as
// the object holds no Python references.
PyType_Spec kSpec = {"sensor.drovik.Sample", sizeof(SampleObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                     kSlots};

}  // namespace

PyTypeObject* sample_type() { return g_sample_type; }

// Allocates directly, skipping sample_new's argument check, and copies value in; allocation
// failure throws error_already_set, success returns a new reference.
PyObject* make_sample(const core::records::SampleValue& value) {
  PyObject* sample = g_sample_type->tp_alloc(g_sample_type, 0);
  if (sample == nullptr) throw py::error_already_set();
  sample_value(sample) = value;
  return sample;
}

void add_sample_type(py::module_& module) {
  g_sample_type =
      reinterpret_cast<PyTypeObject*>(glue::add_type(module, kSpec, "Sample").release().ptr());  // kept for the process
}

}  // namespace sensor::drovik
