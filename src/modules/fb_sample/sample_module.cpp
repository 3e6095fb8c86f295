// sensor.fb.Sample: the struct Sample of the wire table (32 bytes: four int32,
// three float32, one bool and three bytes of padding): its view class and
// CreateSample.
#include "core/records/lumet_wire.hpp"
#include "core/records/wire_builder.hpp"
#include "modules/fb_common/bound_buffer.hpp"
#include "modules/fb_common/wire_values.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/capi.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/native_type.hpp"
#include "pyglue/runtime.hpp"
#include "pyglue/wire_builders.hpp"

#include <pybind11/pybind11.h>

#include <array>
#include <type_traits>

namespace sensor::fb {

namespace py = pybind11;

namespace {

// Layout of each view instance: the Python object header, then the bound buffer. kSpec sizes the
// type by this struct, and the dealloc, traverse and clear slots are instantiated on it.
struct SampleViewObject {
  PyObject_HEAD BoundBuffer buffer;
};

// The cast is valid only for instances of the kSpec type, which are the only objects the methods
// and getter below are registered on.
BoundBuffer& buffer_of(PyObject* self) { return reinterpret_cast<SampleViewObject*>(self)->buffer; }

// Checks the binding with require, then decodes the whole struct at the bound position on every
// call. No value is cached, so later changes to the buffer show up in later calls.
core::records::SampleValue value_of(PyObject* self) {
  const BoundBuffer& buffer = buffer_of(self);
  buffer.require("Sample");
  return core::records::from_wire(
      core::records::read_wire_sample(buffer.bytes(), static_cast<std::size_t>(buffer.position)));
}

// The constructor takes no arguments: the buffer and position come only through Init.
constexpr glue::Constructor<0> kConstructor{"Sample", {}, "A view of one struct Sample in a wire table."};

// Binding against an empty signature refuses any positional or keyword argument before allocation.
// The nullptr passed to guarded is the result when the lambda fails.
PyObject* view_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    glue::bind_arguments<0>(kConstructor.signature(), args, kwargs);
    return type->tp_alloc(type, 0);
  });
}

// pos goes through buffer_position under the name "pos" before the buffer object and position are
// bound.
py::object init(PyObject* self, glue::Arguments<2> arguments) {
  const auto [buf, pos] = arguments;
  buffer_of(self).bind(buf.ptr(), buffer_position(pos, "pos"));
  return py::none();
}

// A field of the struct, as the Python number of its C++ type.
template <auto Field>
py::object field(PyObject* self) {
  // Decodes all eight members and keeps the one named by the member pointer.
  const auto value = value_of(self).*Field;
  using Type = std::remove_cv_t<decltype(value)>;
  // bool is tested first because it is also an integral type and would otherwise fall through to
  // the py::int_ branch and come back as 0 or 1.
  if constexpr (std::is_same_v<Type, bool>) {
    return py::bool_(value);
  } else if constexpr (std::is_floating_point_v<Type>) {
    return py::float_(value);
  } else {
    return py::int_(value);
  }
}

// reinterpret_steal takes ownership of the reference that table() returns, without adding another.
py::object get_tab(PyObject* self) {
  buffer_of(self).require("Sample");
  return py::reinterpret_steal<py::object>(buffer_of(self).table());
}

// Writes one struct at the builder's head, last member first.
py::object create_sample(glue::Arguments<9> a) {
  // The builder is either the native WireBuilder or any Python object that has the Prep, Pad,
  // Prepend* and Offset methods.
  py::handle builder = a[0];
  if (core::records::WireBuilder* ours = glue::wire_builder_of(builder.ptr())) {
    // All eight values are converted and range-checked before anything is written, so a bad
    // argument raises while the builder is still unchanged.
    core::records::SampleValue value;
    value.time_stamp_ms = wire_integer<std::int32_t>(a[1].ptr(), "timeStampInMs");
    value.channel_index = wire_integer<std::int32_t>(a[2].ptr(), "channelIndex");
    value.sample_index = wire_integer<std::int32_t>(a[3].ptr(), "sampleIndex");
    value.raw_data = wire_integer<std::int32_t>(a[4].ptr(), "rawData");
    value.data = wire_float32(a[5].ptr(), "data");
    value.impedance = wire_float32(a[6].ptr(), "impedance");
    value.saturation = wire_float32(a[7].ptr(), "saturation");
    value.is_lost = wire_bool(a[8].ptr());
    // Aligns to 4 and reserves the struct's 32 bytes: four int32 (16) + three float32 (12) + bool
    // (1) + padding (3).
    ours->prep(4, 32);
    // Prepending writes backwards, so the padding emitted first ends up after the bool, at the
    // struct's end.
    ours->pad(3);
    ours->prepend<std::uint8_t>(value.is_lost ? 1 : 0);
    ours->prepend<float>(static_cast<float>(value.saturation));
    ours->prepend<float>(static_cast<float>(value.impedance));
    ours->prepend<float>(static_cast<float>(value.data));
    ours->prepend<std::int32_t>(static_cast<std::int32_t>(value.raw_data));
    ours->prepend<std::int32_t>(static_cast<std::int32_t>(value.sample_index));
    ours->prepend<std::int32_t>(static_cast<std::int32_t>(value.channel_index));
    ours->prepend<std::int32_t>(static_cast<std::int32_t>(value.time_stamp_ms));
    return py::int_(ours->offset());
  }
  // This path issues the same calls in the same order through the builder's Python methods. The
  // raw arguments go unconverted, so any checking is left to those methods.
  glue::call_method(builder, "Prep", 4, 32);
  glue::call_method(builder, "Pad", 3);
  glue::call_method(builder, "PrependBool", a[8]);
  glue::call_method(builder, "PrependFloat32", a[7]);
  glue::call_method(builder, "PrependFloat32", a[6]);
  glue::call_method(builder, "PrependFloat32", a[5]);
  glue::call_method(builder, "PrependInt32", a[4]);
  glue::call_method(builder, "PrependInt32", a[3]);
  glue::call_method(builder, "PrependInt32", a[2]);
  glue::call_method(builder, "PrependInt32", a[1]);
  return glue::call_method(builder, "Offset");
}

using core::records::SampleValue;

// The getters are exposed as methods, in the wire table's member order, and the array ends with
// the null sentinel.
PyMethodDef kMethods[] = {
    glue::declare_method<&init>("Init", {"buf", "pos"}, ""),
    glue::declare_method<&field<&SampleValue::time_stamp_ms>>("TimeStampInMs", ""),
    glue::declare_method<&field<&SampleValue::channel_index>>("ChannelIndex", ""),
    glue::declare_method<&field<&SampleValue::sample_index>>("SampleIndex", ""),
    glue::declare_method<&field<&SampleValue::raw_data>>("RawData", ""),
    glue::declare_method<&field<&SampleValue::data>>("Data", ""),
    glue::declare_method<&field<&SampleValue::impedance>>("Impedance", ""),
    glue::declare_method<&field<&SampleValue::saturation>>("Saturation", ""),
    glue::declare_method<&field<&SampleValue::is_lost>>("IsLost", ""),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kAttributes[] = {
    glue::getter<&get_tab>("_tab", "the buffer (Bytes) and the struct's position (Pos)"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The traverse and clear slots go with Py_TPFLAGS_HAVE_GC in kSpec. tp_new is view_new, so
// construction refuses arguments.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(view_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(view_dealloc<SampleViewObject>)},
    {Py_tp_traverse, reinterpret_cast<void*>(view_traverse<SampleViewObject>)},
    {Py_tp_clear, reinterpret_cast<void*>(view_clear<SampleViewObject>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kAttributes},
    {Py_tp_doc, const_cast<char*>(kConstructor.type_doc())},
    {0, nullptr},
};

// The immutable-type flag stops Python code from setting attributes on the class.
PyType_Spec kSpec = {"sensor.fb.Sample.Sample", sizeof(SampleViewObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, kSlots};

}  // namespace

}  // namespace sensor::fb

// Runs glue initialisation before the type and function are added to the module.
PYBIND11_MODULE(Sample, module) {
  sensor::glue::initialize();
  module.doc() = "The struct Sample of the wire table: its view class and CreateSample.";
  sensor::glue::add_type(module, sensor::fb::kSpec, "Sample");
  sensor::glue::def_function<&sensor::fb::create_sample>(
      module, "CreateSample",
      {"builder", "timeStampInMs", "channelIndex", "sampleIndex", "rawData", "data", "impedance", "saturation",
       "isLost"},
      "Writes one struct Sample at the builder's head; returns the builder's offset.");
}
