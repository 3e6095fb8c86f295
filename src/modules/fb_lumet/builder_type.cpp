// sensor.fb.Lumet.flatbuffers.Builder: the builder that the wire-table
// functions drive, with the reference Python library's method names.
#include "builder_type.hpp"

#include "builder_object.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/capi.hpp"
#include "pyglue/native_type.hpp"

#include <array>
#include <string_view>

namespace sensor::fb {

namespace {

using Args = PyObject* const*;

core::records::WireBuilder& builder_of(PyObject* self) { return *reinterpret_cast<BuilderObject*>(self)->builder; }

constexpr std::array<const char*, 1> kSizeParameters{"initialSize"};
constexpr glue::Signature kBuilderSignature{"Builder", kSizeParameters, 1};

PyObject* builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto [size] = glue::bind_arguments<1>(kBuilderSignature, args, kwargs);
    const std::int64_t initial = glue::host_int64(size, "initialSize");
    if (initial < 0 || initial > (std::int64_t{1} << 31)) throw py::value_error("initialSize out of range");
    auto builder = std::make_unique<core::records::WireBuilder>(static_cast<std::size_t>(initial));
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw py::error_already_set();
    reinterpret_cast<BuilderObject*>(self)->builder = builder.release();
    return self;
  });
}

void builder_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<BuilderObject*>(self)->builder;
  type->tp_free(self);
  Py_DECREF(type);
}

// Binds a method's arguments by its signature, then runs the body.
template <std::size_t N, typename Body>
PyObject* call(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames, const glue::Signature& signature,
               Body body) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto bound = glue::bind_arguments<N>(signature, args, PyVectorcall_NARGS(nargs), kwnames);
    return body(builder_of(self), bound).release().ptr();
  });
}

using Bound1 = std::array<py::handle, 1>;
using Bound2 = std::array<py::handle, 2>;
using Bound3 = std::array<py::handle, 3>;
using Bound0 = std::array<py::handle, 0>;

constexpr std::array<const char*, 0> kNone{};
constexpr std::array<const char*, 1> kFields{"numfields"};
constexpr std::array<const char*, 1> kX{"x"};
constexpr std::array<const char*, 3> kSlot{"slotnum", "x", "d"};
constexpr std::array<const char*, 3> kVector{"elemSize", "numElems", "alignment"};
constexpr std::array<const char*, 1> kVectorEnd{"vectorNumElems"};
constexpr std::array<const char*, 2> kPrep{"size", "additionalBytes"};
constexpr std::array<const char*, 1> kPad{"n"};
constexpr std::array<const char*, 1> kString{"s"};
constexpr std::array<const char*, 1> kFinish{"rootTable"};

py::object offset_result(std::uint32_t offset) { return py::int_(offset); }

template <typename T>
T value_as(py::handle value, const char* name) {
  if constexpr (std::is_same_v<T, bool>) {
    return wire_bool(value.ptr());
  } else if constexpr (std::is_same_v<T, float>) {
    return wire_float32(value.ptr(), name);
  } else if constexpr (std::is_same_v<T, double>) {
    return wire_float64(value.ptr(), name);
  } else {
    return wire_integer<T>(value.ptr(), name);
  }
}

template <typename T>
py::object prepend_slot(core::records::WireBuilder& builder, const Bound3& a) {
  const std::int64_t slot = glue::host_int64(a[0], "slotnum");
  using Stored = std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, T>;
  builder.prepend_slot<Stored>(slot, static_cast<Stored>(value_as<T>(a[1], "x")),
                               static_cast<Stored>(value_as<T>(a[2], "d")));
  return py::none();
}

template <typename T>
py::object prepend(core::records::WireBuilder& builder, const Bound1& a) {
  using Stored = std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, T>;
  builder.prepend<Stored>(static_cast<Stored>(value_as<T>(a[0], "x")));
  return py::none();
}

py::object offset_slot(core::records::WireBuilder& builder, const Bound3& a) {
  builder.prepend_offset_slot(glue::host_int64(a[0], "slotnum"), wire_integer<std::uint32_t>(a[1].ptr(), "x"),
                              wire_integer<std::uint32_t>(a[2].ptr(), "d"));
  return py::none();
}

py::object start_object(core::records::WireBuilder& builder, const Bound1& a) {
  builder.start_object(glue::host_int64(a[0], "numfields"));
  return py::none();
}
py::object end_object(core::records::WireBuilder& builder, const Bound0&) { return offset_result(builder.end_object()); }
py::object start_vector(core::records::WireBuilder& builder, const Bound3& a) {
  return offset_result(builder.start_vector(glue::host_int64(a[0], "elemSize"), glue::host_int64(a[1], "numElems"),
                                            glue::host_int64(a[2], "alignment")));
}
// The count given at the start is used; an argument (older library versions) is accepted and ignored.
py::object end_vector(core::records::WireBuilder& builder, const Bound1&) { return offset_result(builder.end_vector()); }
py::object prep(core::records::WireBuilder& builder, const Bound2& a) {
  builder.prep(glue::host_int64(a[0], "size"), glue::host_int64(a[1], "additionalBytes"));
  return py::none();
}
py::object pad(core::records::WireBuilder& builder, const Bound1& a) {
  builder.pad(glue::host_int64(a[0], "n"));
  return py::none();
}
py::object offset(core::records::WireBuilder& builder, const Bound0&) { return offset_result(builder.offset()); }
py::object create_string(core::records::WireBuilder& builder, const Bound1& a) {
  std::string_view bytes;
  py::object encoded;
  if (PyUnicode_Check(a[0].ptr())) {
    encoded = py::reinterpret_steal<py::object>(PyUnicode_AsUTF8String(a[0].ptr()));
    if (!encoded) throw py::error_already_set();
    bytes = py::bytes(encoded);
  } else {
    bytes = glue::exact_bytes(a[0], "s");
  }
  return offset_result(builder.create_string({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}
py::object finish(core::records::WireBuilder& builder, const Bound1& a) {
  builder.finish(wire_integer<std::uint32_t>(a[0].ptr(), "rootTable"));
  return py::none();
}
py::object output(core::records::WireBuilder& builder, const Bound0&) {
  const auto bytes = builder.output();
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Method entry points: name, parameters (required count) and body.
#define SENSOR_FB_METHOD(NAME, PARAMETERS, REQUIRED, BODY)                                          \
  PyObject* method_##NAME(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {         \
    static constexpr glue::Signature signature{#NAME, PARAMETERS, REQUIRED};                         \
    return call<PARAMETERS.size()>(self, args, nargs, kwnames, signature,                            \
                                   [](core::records::WireBuilder& b, const auto& a) { return BODY(b, a); }); \
  }

SENSOR_FB_METHOD(StartObject, kFields, 1, start_object)
SENSOR_FB_METHOD(EndObject, kNone, 0, end_object)
SENSOR_FB_METHOD(PrependBoolSlot, kSlot, 3, prepend_slot<bool>)
SENSOR_FB_METHOD(PrependUint8Slot, kSlot, 3, prepend_slot<std::uint8_t>)
SENSOR_FB_METHOD(PrependInt32Slot, kSlot, 3, prepend_slot<std::int32_t>)
SENSOR_FB_METHOD(PrependUint64Slot, kSlot, 3, prepend_slot<std::uint64_t>)
SENSOR_FB_METHOD(PrependFloat32Slot, kSlot, 3, prepend_slot<float>)
SENSOR_FB_METHOD(PrependFloat64Slot, kSlot, 3, prepend_slot<double>)
SENSOR_FB_METHOD(PrependUOffsetTRelativeSlot, kSlot, 3, offset_slot)
SENSOR_FB_METHOD(StartVector, kVector, 3, start_vector)
SENSOR_FB_METHOD(EndVector, kVectorEnd, 0, end_vector)
SENSOR_FB_METHOD(PrependBool, kX, 1, prepend<bool>)
SENSOR_FB_METHOD(PrependUint8, kX, 1, prepend<std::uint8_t>)
SENSOR_FB_METHOD(PrependInt32, kX, 1, prepend<std::int32_t>)
SENSOR_FB_METHOD(PrependUint64, kX, 1, prepend<std::uint64_t>)
SENSOR_FB_METHOD(PrependFloat32, kX, 1, prepend<float>)
SENSOR_FB_METHOD(PrependFloat64, kX, 1, prepend<double>)
SENSOR_FB_METHOD(Prep, kPrep, 2, prep)
SENSOR_FB_METHOD(Pad, kPad, 1, pad)
SENSOR_FB_METHOD(Offset, kNone, 0, offset)
SENSOR_FB_METHOD(CreateString, kString, 1, create_string)
SENSOR_FB_METHOD(Finish, kFinish, 1, finish)
SENSOR_FB_METHOD(Output, kNone, 0, output)

#define SENSOR_FB_ENTRY(NAME, DOC) \
  {#NAME, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_##NAME)), METH_FASTCALL | METH_KEYWORDS, DOC}

PyMethodDef kMethods[] = {
    SENSOR_FB_ENTRY(StartObject, "StartObject($self, numfields)\n--\n\nOpens a table of numfields slots."),
    SENSOR_FB_ENTRY(EndObject, "EndObject($self)\n--\n\nCloses the table; returns its offset."),
    SENSOR_FB_ENTRY(PrependBoolSlot, "PrependBoolSlot($self, slotnum, x, d)\n--\n\n"),
    SENSOR_FB_ENTRY(PrependUint8Slot, "PrependUint8Slot($self, slotnum, x, d)\n--\n\n"),
    SENSOR_FB_ENTRY(PrependInt32Slot, "PrependInt32Slot($self, slotnum, x, d)\n--\n\n"),
    SENSOR_FB_ENTRY(PrependUint64Slot, "PrependUint64Slot($self, slotnum, x, d)\n--\n\n"),
    SENSOR_FB_ENTRY(PrependFloat32Slot, "PrependFloat32Slot($self, slotnum, x, d)\n--\n\n"),
    SENSOR_FB_ENTRY(PrependFloat64Slot, "PrependFloat64Slot($self, slotnum, x, d)\n--\n\n"),
    SENSOR_FB_ENTRY(PrependUOffsetTRelativeSlot, "PrependUOffsetTRelativeSlot($self, slotnum, x, d)\n--\n\n"),
    SENSOR_FB_ENTRY(StartVector, "StartVector($self, elemSize, numElems, alignment)\n--\n\n"),
    SENSOR_FB_ENTRY(EndVector, "EndVector($self, vectorNumElems=None)\n--\n\nCloses the vector; returns its offset."),
    SENSOR_FB_ENTRY(PrependBool, "PrependBool($self, x)\n--\n\n"),
    SENSOR_FB_ENTRY(PrependUint8, "PrependUint8($self, x)\n--\n\n"),
    SENSOR_FB_ENTRY(PrependInt32, "PrependInt32($self, x)\n--\n\n"),
    SENSOR_FB_ENTRY(PrependUint64, "PrependUint64($self, x)\n--\n\n"),
    SENSOR_FB_ENTRY(PrependFloat32, "PrependFloat32($self, x)\n--\n\n"),
    SENSOR_FB_ENTRY(PrependFloat64, "PrependFloat64($self, x)\n--\n\n"),
    SENSOR_FB_ENTRY(Prep, "Prep($self, size, additionalBytes)\n--\n\n"),
    SENSOR_FB_ENTRY(Pad, "Pad($self, n)\n--\n\n"),
    SENSOR_FB_ENTRY(Offset, "Offset($self)\n--\n\nBytes written so far."),
    SENSOR_FB_ENTRY(CreateString, "CreateString($self, s)\n--\n\n"),
    SENSOR_FB_ENTRY(Finish, "Finish($self, rootTable)\n--\n\n"),
    SENSOR_FB_ENTRY(Output, "Output($self)\n--\n\nThe finished buffer."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(builder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(builder_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>("Builder(initialSize)\n--\n\nA FlatBuffers builder.")},
    {0, nullptr},
};

PyType_Spec kSpec = {"sensor.fb.Lumet.flatbuffers.Builder", sizeof(BuilderObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kSlots};

}  // namespace

py::object make_builder_type(py::module_& module) {
  return glue::add_type(module, kSpec, "Builder");
}

}  // namespace sensor::fb
