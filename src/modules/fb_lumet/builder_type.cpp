// sensor.fb.Lumet.flatbuffers.Builder: the builder that the wire-table
// functions drive, with the reference Python library's method names.
#include "builder_type.hpp"

#include "core/records/wire_builder.hpp"
#include "modules/fb_common/wire_values.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/capi.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/native_type.hpp"
#include "pyglue/wire_builders.hpp"

#include <array>
#include <string_view>

namespace sensor::fb {

namespace py = pybind11;

namespace {

// The instance layout: the Python header followed by an owning pointer to the C++ builder. The
// builder is created in builder_new and deleted in builder_dealloc.
struct BuilderObject {
  PyObject_HEAD core::records::WireBuilder* builder;
};

// Set by add_builder_type. Until then our_builder compares against null and matches no object.
PyTypeObject* g_builder_type = nullptr;  // made once with the module

// Assumes self is a Builder. It is reached only through this type's methods.
core::records::WireBuilder& wire_builder(PyObject* self) { return *reinterpret_cast<BuilderObject*>(self)->builder; }

constexpr glue::Constructor<1> kConstructor{"Builder", {"initialSize"}, "A FlatBuffers builder."};

// guarded turns a raised error into a null return. initialSize must lie in 0..2**31 inclusive, so
// -1 or 2**31+1 raise ValueError.
PyObject* builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto [size] = glue::bind_arguments<1>(kConstructor.signature(), args, kwargs);
    const std::int64_t initial = glue::host_int64(size, "initialSize");
    if (initial < 0 || initial > (std::int64_t{1} << 31))
      glue::raise_error(PyExc_ValueError, "initialSize out of range");
    // Made before tp_alloc and held by unique_ptr, so a failed allocation frees it. It is released
    // into the object only after tp_alloc succeeds.
    auto builder = std::make_unique<core::records::WireBuilder>(static_cast<std::size_t>(initial));
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw py::error_already_set();
    reinterpret_cast<BuilderObject*>(self)->builder = builder.release();
    return self;
  });
}

// The type is read before tp_free. Each instance of a heap type holds a reference to its type, and
// that reference is dropped last.
void builder_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<BuilderObject*>(self)->builder;
  type->tp_free(self);
  Py_DECREF(type);
}

using Bound1 = std::array<py::handle, 1>;
using Bound2 = std::array<py::handle, 2>;
using Bound3 = std::array<py::handle, 3>;
using Bound0 = std::array<py::handle, 0>;

// Every offset reaches Python as a non-negative int.
py::object offset_result(std::uint32_t offset) { return py::int_(offset); }

// Picks the checked converter by T. bool goes through wire_bool, which takes no name. float is
// range-checked against float32, and integers against T's range.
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

// The slot is taken as a 64-bit integer. bool is stored as one uint8 byte, and x and d, the
// default, are converted alike. For example, PrependBoolSlot(3, True, False) stores
// prepend_slot<uint8_t>(3, 1, 0).
template <typename T>
py::object prepend_slot(core::records::WireBuilder& builder, const Bound3& a) {
  const std::int64_t slot = glue::host_int64(a[0], "slotnum");
  using Stored = std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, T>;
  builder.prepend_slot<Stored>(slot, static_cast<Stored>(value_as<T>(a[1], "x")),
                               static_cast<Stored>(value_as<T>(a[2], "d")));
  return py::none();
}

// The same conversion as prepend_slot, without a slot.
template <typename T>
py::object prepend(core::records::WireBuilder& builder, const Bound1& a) {
  using Stored = std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, T>;
  builder.prepend<Stored>(static_cast<Stored>(value_as<T>(a[0], "x")));
  return py::none();
}

// Both the offset and its default must fit an unsigned 32-bit number.
py::object offset_slot(core::records::WireBuilder& builder, const Bound3& a) {
  builder.prepend_offset_slot(glue::host_int64(a[0], "slotnum"), wire_integer<std::uint32_t>(a[1].ptr(), "x"),
                              wire_integer<std::uint32_t>(a[2].ptr(), "d"));
  return py::none();
}

py::object start_object(core::records::WireBuilder& builder, const Bound1& a) {
  builder.start_object(glue::host_int64(a[0], "numfields"));
  return py::none();
}
py::object end_object(core::records::WireBuilder& builder, const Bound0&) {
  return offset_result(builder.end_object());
}
// The arguments come in the reference library's order: elemSize, numElems, alignment.
py::object start_vector(core::records::WireBuilder& builder, const Bound3& a) {
  return offset_result(builder.start_vector(glue::host_int64(a[0], "elemSize"), glue::host_int64(a[1], "numElems"),
                                            glue::host_int64(a[2], "alignment")));
}
// The count given at the start is used; an argument (older library versions) is accepted and ignored.
py::object end_vector(core::records::WireBuilder& builder, const Bound1&) {
  return offset_result(builder.end_vector());
}
py::object prep(core::records::WireBuilder& builder, const Bound2& a) {
  builder.prep(glue::host_int64(a[0], "size"), glue::host_int64(a[1], "additionalBytes"));
  return py::none();
}
py::object pad(core::records::WireBuilder& builder, const Bound1& a) {
  builder.pad(glue::host_int64(a[0], "n"));
  return py::none();
}
py::object offset(core::records::WireBuilder& builder, const Bound0&) { return offset_result(builder.offset()); }
// A str is encoded to UTF-8 into `encoded`, which keeps that bytes object alive while `bytes`
// views it until the call. Any other argument must be exact bytes.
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
// rootTable is range-checked as an unsigned 32-bit offset.
py::object finish(core::records::WireBuilder& builder, const Bound1& a) {
  builder.finish(wire_integer<std::uint32_t>(a[0].ptr(), "rootTable"));
  return py::none();
}
// py::bytes copies the builder's output, so the result does not change if the builder is used
// again.
py::object output(core::records::WireBuilder& builder, const Bound0&) {
  const auto bytes = builder.output();
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A method that runs `Body` on the builder with the bound arguments.
template <std::size_t N, py::object (*Body)(core::records::WireBuilder&, const std::array<py::handle, N>&)>
py::object builder_method(PyObject* self, glue::Arguments<N> arguments) {
  // Every method reaches its body here, with the builder of self and the arguments already bound
  // to N handles.
  return Body(wire_builder(self), arguments);
}

// Method and parameter names follow the reference library, so code written for it runs unchanged.
// EndVector's parameter is optional. The entry of nulls ends the table.
PyMethodDef kMethods[] = {
    glue::declare_method<&builder_method<1, start_object>>("StartObject", {"numfields"},
                                                           "Opens a table of numfields slots."),
    glue::declare_method<&builder_method<0, end_object>>("EndObject", "Closes the table; returns its offset."),
    glue::declare_method<&builder_method<3, prepend_slot<bool>>>("PrependBoolSlot", {"slotnum", "x", "d"}, ""),
    glue::declare_method<&builder_method<3, prepend_slot<std::uint8_t>>>("PrependUint8Slot", {"slotnum", "x", "d"}, ""),
    glue::declare_method<&builder_method<3, prepend_slot<std::int32_t>>>("PrependInt32Slot", {"slotnum", "x", "d"}, ""),
    glue::declare_method<&builder_method<3, prepend_slot<std::uint64_t>>>("PrependUint64Slot", {"slotnum", "x", "d"},
                                                                          ""),
    glue::declare_method<&builder_method<3, prepend_slot<float>>>("PrependFloat32Slot", {"slotnum", "x", "d"}, ""),
    glue::declare_method<&builder_method<3, prepend_slot<double>>>("PrependFloat64Slot", {"slotnum", "x", "d"}, ""),
    glue::declare_method<&builder_method<3, offset_slot>>("PrependUOffsetTRelativeSlot", {"slotnum", "x", "d"}, ""),
    glue::declare_method<&builder_method<3, start_vector>>("StartVector", {"elemSize", "numElems", "alignment"}, ""),
    glue::declare_method<&builder_method<1, end_vector>>("EndVector", {"vectorNumElems=None"},
                                                         "Closes the vector; returns its offset."),
    glue::declare_method<&builder_method<1, prepend<bool>>>("PrependBool", {"x"}, ""),
    glue::declare_method<&builder_method<1, prepend<std::uint8_t>>>("PrependUint8", {"x"}, ""),
    glue::declare_method<&builder_method<1, prepend<std::int32_t>>>("PrependInt32", {"x"}, ""),
    glue::declare_method<&builder_method<1, prepend<std::uint64_t>>>("PrependUint64", {"x"}, ""),
    glue::declare_method<&builder_method<1, prepend<float>>>("PrependFloat32", {"x"}, ""),
    glue::declare_method<&builder_method<1, prepend<double>>>("PrependFloat64", {"x"}, ""),
    glue::declare_method<&builder_method<2, prep>>("Prep", {"size", "additionalBytes"}, ""),
    glue::declare_method<&builder_method<1, pad>>("Pad", {"n"}, ""),
    glue::declare_method<&builder_method<0, offset>>("Offset", "Bytes written so far."),
    glue::declare_method<&builder_method<1, create_string>>("CreateString", {"s"}, ""),
    glue::declare_method<&builder_method<1, finish>>("Finish", {"rootTable"}, ""),
    glue::declare_method<&builder_method<0, output>>("Output", "The finished buffer."),
    {nullptr, nullptr, 0, nullptr},
};

// No GC slots: an instance holds only the C++ builder, no Python references.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(builder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(builder_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(kConstructor.type_doc())},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, which lets our_builder match on the
// exact type alone.
PyType_Spec kSpec = {"sensor.fb.Lumet.flatbuffers.Builder", sizeof(BuilderObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kSlots};

}  // namespace

// An exact type comparison, so the cast to BuilderObject is reached only for our instances.
core::records::WireBuilder* our_builder(PyObject* object) {
  if (Py_TYPE(object) != g_builder_type) return nullptr;
  return reinterpret_cast<BuilderObject*>(object)->builder;
}

// The type reference is released into g_builder_type and kept for the process. our_builder is
// handed to register_wire_builders so that other modules can reach the C++ builder.
void add_builder_type(py::module_& flatbuffers) {
  g_builder_type = reinterpret_cast<PyTypeObject*>(glue::add_type(flatbuffers, kSpec, "Builder").release().ptr());
  glue::register_wire_builders(&our_builder);
}

}  // namespace sensor::fb
