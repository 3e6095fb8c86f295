// sensor.fb.Sample: the struct Sample of the wire table (32 bytes: four int32,
// three float32, one bool and three bytes of padding): its view class and
// CreateSample.
#include "core/records/lumet_wire.hpp"
#include "modules/fb_lumet/bound_buffer.hpp"
#include "modules/fb_lumet/builder_object.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/capi.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/native_type.hpp"
#include "pyglue/runtime.hpp"

#include <pybind11/pybind11.h>

#include <array>

namespace sensor::fb {

namespace {

using Args = PyObject* const*;

struct SampleViewObject {
  PyObject_HEAD
  BoundBuffer buffer;
};

BoundBuffer& buffer_of(PyObject* self) { return reinterpret_cast<SampleViewObject*>(self)->buffer; }

core::records::SampleValue value_of(PyObject* self) {
  const BoundBuffer& buffer = buffer_of(self);
  buffer.require("Sample");
  return core::records::from_wire(core::records::read_wire_sample(buffer.bytes(), static_cast<std::size_t>(buffer.position)));
}

constexpr std::array<const char*, 0> kNone{};
constexpr glue::Signature kNewSignature{"Sample", kNone, 0};
constexpr std::array<const char*, 2> kInitParameters{"buf", "pos"};
constexpr glue::Signature kInitSignature{"Init", kInitParameters, 2};
constexpr std::array<const char*, 9> kCreateParameters{"builder",   "timeStampInMs", "channelIndex",
                                                       "sampleIndex", "rawData",     "data",
                                                       "impedance", "saturation",    "isLost"};
constexpr glue::Signature kCreateSignature{"CreateSample", kCreateParameters, 9};

PyObject* view_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    glue::bind_arguments<0>(kNewSignature, args, kwargs);
    return type->tp_alloc(type, 0);
  });
}

PyObject* init(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto [buf, pos] = glue::bind_arguments<2>(kInitSignature, args, PyVectorcall_NARGS(nargs), kwnames);
    buffer_of(self).bind(buf.ptr(), buffer_position(pos, "pos"));
    Py_RETURN_NONE;
  });
}

template <typename Read>
PyObject* field(PyObject* self, Read read) {
  return glue::guarded<PyObject*>(nullptr, [&] { return read(value_of(self)); });
}

PyObject* time_stamp(PyObject* self, PyObject*) {
  return field(self, [](const core::records::SampleValue& v) { return PyLong_FromLongLong(v.time_stamp_ms); });
}
PyObject* channel_index(PyObject* self, PyObject*) {
  return field(self, [](const core::records::SampleValue& v) { return PyLong_FromLongLong(v.channel_index); });
}
PyObject* sample_index(PyObject* self, PyObject*) {
  return field(self, [](const core::records::SampleValue& v) { return PyLong_FromLongLong(v.sample_index); });
}
PyObject* raw_data(PyObject* self, PyObject*) {
  return field(self, [](const core::records::SampleValue& v) { return PyLong_FromLongLong(v.raw_data); });
}
PyObject* data(PyObject* self, PyObject*) {
  return field(self, [](const core::records::SampleValue& v) { return PyFloat_FromDouble(v.data); });
}
PyObject* impedance(PyObject* self, PyObject*) {
  return field(self, [](const core::records::SampleValue& v) { return PyFloat_FromDouble(v.impedance); });
}
PyObject* saturation(PyObject* self, PyObject*) {
  return field(self, [](const core::records::SampleValue& v) { return PyFloat_FromDouble(v.saturation); });
}
PyObject* is_lost(PyObject* self, PyObject*) {
  return field(self, [](const core::records::SampleValue& v) { return PyBool_FromLong(v.is_lost); });
}

PyObject* get_tab(PyObject* self, void*) {
  return glue::guarded<PyObject*>(nullptr, [&] {
    buffer_of(self).require("Sample");
    return buffer_of(self).table();
  });
}

// Writes one struct at the builder's head, last member first.
py::object create_sample(Args args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto a = glue::bind_arguments<9>(kCreateSignature, args, nargs, kwnames);
  py::handle builder = a[0];
  if (core::records::WireBuilder* ours = our_builder(builder.ptr())) {
    core::records::SampleValue value;
    value.time_stamp_ms = wire_integer<std::int32_t>(a[1].ptr(), "timeStampInMs");
    value.channel_index = wire_integer<std::int32_t>(a[2].ptr(), "channelIndex");
    value.sample_index = wire_integer<std::int32_t>(a[3].ptr(), "sampleIndex");
    value.raw_data = wire_integer<std::int32_t>(a[4].ptr(), "rawData");
    value.data = wire_float32(a[5].ptr(), "data");
    value.impedance = wire_float32(a[6].ptr(), "impedance");
    value.saturation = wire_float32(a[7].ptr(), "saturation");
    value.is_lost = wire_bool(a[8].ptr());
    ours->prep(4, 32);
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
  builder.attr("Prep")(4, 32);
  builder.attr("Pad")(3);
  builder.attr("PrependBool")(a[8]);
  builder.attr("PrependFloat32")(a[7]);
  builder.attr("PrependFloat32")(a[6]);
  builder.attr("PrependFloat32")(a[5]);
  builder.attr("PrependInt32")(a[4]);
  builder.attr("PrependInt32")(a[3]);
  builder.attr("PrependInt32")(a[2]);
  builder.attr("PrependInt32")(a[1]);
  return builder.attr("Offset")();
}

#define SENSOR_FB_NOARGS(NAME, FUNCTION) {#NAME, FUNCTION, METH_NOARGS, #NAME "($self)\n--\n\n"}

PyMethodDef kMethods[] = {
    {"Init", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(init)), METH_FASTCALL | METH_KEYWORDS,
     "Init($self, buf, pos)\n--\n\n"},
    SENSOR_FB_NOARGS(TimeStampInMs, time_stamp),
    SENSOR_FB_NOARGS(ChannelIndex, channel_index),
    SENSOR_FB_NOARGS(SampleIndex, sample_index),
    SENSOR_FB_NOARGS(RawData, raw_data),
    SENSOR_FB_NOARGS(Data, data),
    SENSOR_FB_NOARGS(Impedance, impedance),
    SENSOR_FB_NOARGS(Saturation, saturation),
    SENSOR_FB_NOARGS(IsLost, is_lost),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kAttributes[] = {
    {"_tab", get_tab, nullptr, "the buffer (Bytes) and the struct's position (Pos)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(view_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(view_dealloc<SampleViewObject>)},
    {Py_tp_traverse, reinterpret_cast<void*>(view_traverse<SampleViewObject>)},
    {Py_tp_clear, reinterpret_cast<void*>(view_clear<SampleViewObject>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kAttributes},
    {Py_tp_doc, const_cast<char*>("Sample()\n--\n\nA view of one struct Sample in a wire table.")},
    {0, nullptr},
};

PyType_Spec kSpec = {"sensor.fb.Sample.Sample", sizeof(SampleViewObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, kSlots};

}  // namespace

}  // namespace sensor::fb

PYBIND11_MODULE(Sample, module) {
  sensor::glue::initialize();
  module.doc() = "The struct Sample of the wire table: its view class and CreateSample.";
  sensor::glue::add_type(module, sensor::fb::kSpec, "Sample");
  sensor::glue::def_fastcall<&sensor::fb::create_sample>(
      module, "CreateSample",
      "CreateSample(builder, timeStampInMs, channelIndex, sampleIndex, rawData, data, impedance, saturation, "
      "isLost)\n--\n\nWrites one struct Sample at the builder's head; returns the builder's offset.");
}
