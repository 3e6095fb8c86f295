// sensor.fb.Lumet.Lumet: a zero-copy view of one wire table; every accessor
// reads its field from the buffer, checked against the buffer's bounds.
#include "table_view.hpp"

#include "bound_buffer.hpp"
#include "core/records/lumet_wire.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/capi.hpp"
#include "pyglue/native_type.hpp"

#include <array>

namespace sensor::fb {

namespace {

namespace py = pybind11;
using Args = PyObject* const*;

struct TableObject {
  PyObject_HEAD
  BoundBuffer buffer;
};

BoundBuffer& buffer_of(PyObject* self) { return reinterpret_cast<TableObject*>(self)->buffer; }

core::records::LumetTable table_of(PyObject* self) {
  const BoundBuffer& buffer = buffer_of(self);
  buffer.require("Lumet");
  return core::records::LumetTable(buffer.bytes(), static_cast<std::size_t>(buffer.position));
}

constexpr std::array<const char*, 0> kNone{};
constexpr glue::Signature kNewSignature{"Lumet", kNone, 0};
constexpr std::array<const char*, 2> kRootParameters{"buf", "offset"};
constexpr glue::Signature kRootSignature{"GetRootAs", kRootParameters, 1};
constexpr glue::Signature kRootLumetSignature{"GetRootAsLumet", kRootParameters, 1};
constexpr std::array<const char*, 2> kInitParameters{"buf", "pos"};
constexpr glue::Signature kInitSignature{"Init", kInitParameters, 2};
constexpr std::array<const char*, 1> kIndexParameters{"j"};
constexpr glue::Signature kSamplesSignature{"Samples", kIndexParameters, 1};
constexpr glue::Signature kCountsSignature{"SamplesPerChannel", kIndexParameters, 1};

// An element index; one too large for a C integer lies outside every vector.
std::int64_t element_index(py::handle j) { return fitting_int64(j, "j").value_or(-1); }

PyObject* table_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (args != nullptr) glue::bind_arguments<0>(kNewSignature, args, kwargs);
    return type->tp_alloc(type, 0);  // zeroed: unbound
  });
}

PyObject* get_root(PyObject* cls, Args args, Py_ssize_t nargs, PyObject* kwnames, const glue::Signature& signature) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto [buf, offset_argument] = glue::bind_arguments<2>(signature, args, PyVectorcall_NARGS(nargs), kwnames);
    const std::int64_t offset = offset_argument ? buffer_position(offset_argument, "offset") : 0;
    py::object self = py::reinterpret_steal<py::object>(table_new(reinterpret_cast<PyTypeObject*>(cls), nullptr, nullptr));
    if (!self) throw py::error_already_set();
    BoundBuffer& buffer = buffer_of(self.ptr());
    buffer.bind(buf.ptr(), offset);
    const auto root = core::records::LumetTable::root(buffer.bytes(), static_cast<std::size_t>(offset));
    buffer.position = static_cast<Py_ssize_t>(root.position());
    return self.release().ptr();
  });
}

PyObject* get_root_as(PyObject* cls, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  return get_root(cls, args, nargs, kwnames, kRootSignature);
}
PyObject* get_root_as_lumet(PyObject* cls, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  return get_root(cls, args, nargs, kwnames, kRootLumetSignature);
}

PyObject* init(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto [buf, pos] = glue::bind_arguments<2>(kInitSignature, args, PyVectorcall_NARGS(nargs), kwnames);
    buffer_of(self).bind(buf.ptr(), buffer_position(pos, "pos"));
    Py_RETURN_NONE;
  });
}

template <auto Read, typename Convert>
PyObject* scalar(PyObject* self, Convert convert) {
  return glue::guarded<PyObject*>(nullptr, [&] { return convert((table_of(self).*Read)()); });
}

PyObject* as_int(long long value) { return PyLong_FromLongLong(value); }
PyObject* as_real(double value) { return PyFloat_FromDouble(value); }

#define SENSOR_FB_SCALAR(NAME, READ, CONVERT) \
  PyObject* NAME(PyObject* self, PyObject*) { return scalar<&core::records::LumetTable::READ>(self, CONVERT); }

SENSOR_FB_SCALAR(data_type, data_type, as_int)
SENSOR_FB_SCALAR(last_package_counter, last_package_counter, as_int)
SENSOR_FB_SCALAR(last_package_index, last_package_index, as_int)
SENSOR_FB_SCALAR(lost_package_count, lost_package_count, as_int)
SENSOR_FB_SCALAR(resolution_bits, resolution_bits, as_int)
SENSOR_FB_SCALAR(resolution_signed, resolution_signed, as_int)
SENSOR_FB_SCALAR(sample_rate, sample_rate, as_real)
SENSOR_FB_SCALAR(channel_count, channel_count, as_int)
SENSOR_FB_SCALAR(min_package_sample_count, min_package_sample_count, as_int)
SENSOR_FB_SCALAR(package_sample_count, package_sample_count, as_int)
SENSOR_FB_SCALAR(package_index_length, package_index_length, as_int)
SENSOR_FB_SCALAR(k, k, as_real)

PyObject* channel_mask(PyObject* self, PyObject*) {
  return glue::guarded<PyObject*>(nullptr, [&] { return PyLong_FromUnsignedLongLong(table_of(self).channel_mask()); });
}

PyObject* device_mac(PyObject* self, PyObject*) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto mac = table_of(self).device_mac();
    if (!mac) Py_RETURN_NONE;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(mac->data()), static_cast<Py_ssize_t>(mac->size()));
  });
}

// sensor.fb.Sample's class, imported at the first element read.
py::object sample_class() {
  static PyObject* cls = nullptr;
  if (cls == nullptr) cls = py::object(py::module_::import("sensor.fb.Sample").attr("Sample")).release().ptr();
  return py::reinterpret_borrow<py::object>(cls);
}

PyObject* samples(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto [j] = glue::bind_arguments<1>(kSamplesSignature, args, PyVectorcall_NARGS(nargs), kwnames);
    const std::int64_t index = element_index(j);
    const auto table = table_of(self);
    const auto vector = table.samples();
    if (!vector) Py_RETURN_NONE;
    const std::size_t position = table.sample_position(*vector, index);
    py::object view = sample_class()();
    view.attr("Init")(py::handle(buffer_of(self).view.obj), position);
    return view.release().ptr();
  });
}

PyObject* samples_length(PyObject* self, PyObject*) {
  return glue::guarded<PyObject*>(nullptr, [&] {
    const auto vector = table_of(self).samples();
    return PyLong_FromUnsignedLong(vector ? vector->length : 0);
  });
}

PyObject* samples_is_none(PyObject* self, PyObject*) {
  return glue::guarded<PyObject*>(nullptr, [&] { return PyBool_FromLong(!table_of(self).has(core::records::LumetSlot::Samples)); });
}

PyObject* samples_per_channel(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto [j] = glue::bind_arguments<1>(kCountsSignature, args, PyVectorcall_NARGS(nargs), kwnames);
    const std::int64_t index = element_index(j);
    const auto table = table_of(self);
    const auto vector = table.samples_per_channel();
    if (!vector) return PyLong_FromLong(0);
    return PyLong_FromLong(table.samples_per_channel(*vector, index));
  });
}

PyObject* samples_per_channel_length(PyObject* self, PyObject*) {
  return glue::guarded<PyObject*>(nullptr, [&] {
    const auto vector = table_of(self).samples_per_channel();
    return PyLong_FromUnsignedLong(vector ? vector->length : 0);
  });
}

PyObject* samples_per_channel_is_none(PyObject* self, PyObject*) {
  return glue::guarded<PyObject*>(nullptr, [&] {
    return PyBool_FromLong(!table_of(self).has(core::records::LumetSlot::SamplesPerChannel));
  });
}

// numpy's int32 view when numpy imports, else a read-only int32 memoryview; 0 when absent.
PyObject* samples_per_channel_as_numpy(PyObject* self, PyObject*) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto vector = table_of(self).samples_per_channel();
    if (!vector) return PyLong_FromLong(0);
    // Held here: importing numpy runs Python code, which may rebind the view.
    py::object buffer = py::reinterpret_borrow<py::object>(buffer_of(self).view.obj);
    py::object np = py::module_::import("sensor.fb.Lumet").attr("np");
    if (!np.is_none()) {
      return np.attr("frombuffer")(buffer, py::arg("dtype") = np.attr("dtype")("<i4"),
                                   py::arg("count") = vector->length, py::arg("offset") = vector->elements)
          .release()
          .ptr();
    }
    py::object exported = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(buffer.ptr()));
    if (!exported) throw py::error_already_set();
    py::object bytes = exported.attr("cast")("B");  // positions count bytes, whatever the exporter's items
    py::slice part(static_cast<Py_ssize_t>(vector->elements),
                   static_cast<Py_ssize_t>(vector->elements + 4 * std::size_t{vector->length}), 1);
    return bytes[part].attr("cast")("i").attr("toreadonly")().release().ptr();
  });
}

PyObject* get_tab(PyObject* self, void*) {
  return glue::guarded<PyObject*>(nullptr, [&] {
    buffer_of(self).require("Lumet");
    return buffer_of(self).table();
  });
}

#define SENSOR_FB_NOARGS(NAME, FUNCTION) {#NAME, FUNCTION, METH_NOARGS, #NAME "($self)\n--\n\n"}
#define SENSOR_FB_FAST(NAME, FUNCTION, FLAGS, SIGNATURE) \
  {#NAME, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(FUNCTION)), METH_FASTCALL | METH_KEYWORDS | FLAGS, SIGNATURE}

PyMethodDef kMethods[] = {
    SENSOR_FB_FAST(GetRootAs, get_root_as, METH_CLASS, "GetRootAs($cls, buf, offset=0)\n--\n\n"),
    SENSOR_FB_FAST(GetRootAsLumet, get_root_as_lumet, METH_CLASS,
                   "GetRootAsLumet($cls, buf, offset=0)\n--\n\n"
                   "This method is deprecated. Please switch to GetRootAs."),
    SENSOR_FB_FAST(Init, init, 0, "Init($self, buf, pos)\n--\n\n"),
    SENSOR_FB_NOARGS(DeviceMac, device_mac),
    SENSOR_FB_NOARGS(DataType, data_type),
    SENSOR_FB_NOARGS(LastPackageCounter, last_package_counter),
    SENSOR_FB_NOARGS(LastPackageIndex, last_package_index),
    SENSOR_FB_NOARGS(LostPackageCount, lost_package_count),
    SENSOR_FB_NOARGS(ResolutionBits, resolution_bits),
    SENSOR_FB_NOARGS(ResolutionSigned, resolution_signed),
    SENSOR_FB_NOARGS(SampleRate, sample_rate),
    SENSOR_FB_NOARGS(ChannelCount, channel_count),
    SENSOR_FB_NOARGS(ChannelMask, channel_mask),
    SENSOR_FB_NOARGS(MinPackageSampleCount, min_package_sample_count),
    SENSOR_FB_NOARGS(PackageSampleCount, package_sample_count),
    SENSOR_FB_NOARGS(PackageIndexLength, package_index_length),
    SENSOR_FB_NOARGS(K, k),
    SENSOR_FB_FAST(Samples, samples, 0, "Samples($self, j)\n--\n\n"),
    SENSOR_FB_NOARGS(SamplesLength, samples_length),
    SENSOR_FB_NOARGS(SamplesIsNone, samples_is_none),
    SENSOR_FB_FAST(SamplesPerChannel, samples_per_channel, 0, "SamplesPerChannel($self, j)\n--\n\n"),
    SENSOR_FB_NOARGS(SamplesPerChannelAsNumpy, samples_per_channel_as_numpy),
    SENSOR_FB_NOARGS(SamplesPerChannelLength, samples_per_channel_length),
    SENSOR_FB_NOARGS(SamplesPerChannelIsNone, samples_per_channel_is_none),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kAttributes[] = {
    {"_tab", get_tab, nullptr, "the buffer (Bytes) and the table's position (Pos)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(table_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(view_dealloc<TableObject>)},
    {Py_tp_traverse, reinterpret_cast<void*>(view_traverse<TableObject>)},
    {Py_tp_clear, reinterpret_cast<void*>(view_clear<TableObject>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kAttributes},
    {Py_tp_doc, const_cast<char*>("Lumet()\n--\n\nA view of one wire table Lumet.")},
    {0, nullptr},
};

PyType_Spec kSpec = {"sensor.fb.Lumet.Lumet", sizeof(TableObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, kSlots};

}  // namespace

void add_table_view(py::module_& module) {
  glue::add_type(module, kSpec, "Lumet");
}

}  // namespace sensor::fb
