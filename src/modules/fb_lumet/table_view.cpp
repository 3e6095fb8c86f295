// sensor.fb.Lumet.Lumet: a zero-copy view of one wire table; every accessor
// reads its field from the buffer, checked against the buffer's bounds.
#include "table_view.hpp"

#include "core/records/lumet_wire.hpp"
#include "modules/fb_common/bound_buffer.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/capi.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/imported.hpp"
#include "pyglue/native_type.hpp"

#include <array>
#include <type_traits>

namespace sensor::fb {

namespace {

namespace py = pybind11;

// tp_alloc zeroes the instance, so bound starts false and the view stays unbound until Init or
// GetRootAs.
struct TableObject {
  PyObject_HEAD BoundBuffer buffer;
};

BoundBuffer& buffer_of(PyObject* self) { return reinterpret_cast<TableObject*>(self)->buffer; }

// Every accessor goes through here. An unbound view raises AttributeError; otherwise a LumetTable
// is built over the exported bytes at the bound position.
core::records::LumetTable table_of(PyObject* self) {
  const BoundBuffer& buffer = buffer_of(self);
  buffer.require("Lumet");
  return core::records::LumetTable(buffer.bytes(), static_cast<std::size_t>(buffer.position));
}

// The constructor takes no parameters, so Lumet(1) raises.
constexpr glue::Constructor<0> kConstructor{"Lumet", {}, "A view of one wire table Lumet."};

// An element index; one too large for a C integer lies outside every vector.
std::int64_t element_index(py::handle j) { return fitting_int64(j, "j").value_or(-1); }

// get_root passes null args to skip argument binding. Calls from Python always bind against the
// empty signature.
PyObject* table_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (args != nullptr) glue::bind_arguments<0>(kConstructor.signature(), args, kwargs);
    return type->tp_alloc(type, 0);  // zeroed: unbound
  });
}

// GetRootAs, or its deprecated name GetRootAsLumet (a body of its own for each).
template <bool Deprecated>
py::object get_root(PyObject* cls, glue::Arguments<2> arguments) {
  // An omitted offset arrives as an empty handle and means 0.
  const auto [buf, offset_argument] = arguments;
  const std::int64_t offset = offset_argument ? buffer_position(offset_argument, "offset") : 0;
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  py::object self = py::reinterpret_steal<py::object>(table_new(type, nullptr, nullptr));
  if (!self) throw py::error_already_set();
  BoundBuffer& buffer = buffer_of(self.ptr());
  // The buffer is bound before root reads it, since bytes() needs the export. Its position is then
  // moved from the given offset to the table that root locates there.
  buffer.bind(buf.ptr(), offset);
  const auto root = core::records::LumetTable::root(buffer.bytes(), static_cast<std::size_t>(offset));
  buffer.position = static_cast<Py_ssize_t>(root.position());
  return self;
}

// Unlike GetRootAs, pos is taken as the table's own position, with no root offset read. bind gets
// the new export before releasing the old one, so a failed rebind leaves the view bound as before.
py::object init(PyObject* self, glue::Arguments<2> arguments) {
  const auto [buf, pos] = arguments;
  buffer_of(self).bind(buf.ptr(), buffer_position(pos, "pos"));
  return py::none();
}

// A scalar field, as the Python number of its C++ type.
template <auto Read>
py::object scalar(PyObject* self) {
  // Read is a LumetTable member. Floating-point results become Python floats and every other type
  // becomes a Python int.
  const auto value = (table_of(self).*Read)();
  if constexpr (std::is_floating_point_v<decltype(value)>) {
    return py::float_(value);
  } else {
    return py::int_(value);
  }
}

// Gives None when the field is absent; otherwise a bytes copy of the field.
py::object device_mac(PyObject* self) {
  const auto mac = table_of(self).device_mac();
  if (!mac) return py::none();
  return py::bytes(reinterpret_cast<const char*>(mac->data()), mac->size());
}

// sensor.fb.Sample's class, imported at the first element read.
constinit glue::Imported g_sample_class{"sensor.fb.Sample", "Sample"};

py::object sample_class() { return py::reinterpret_borrow<py::object>(g_sample_class.get()); }

// A j too large for a 64-bit integer becomes -1 in element_index. The element is a new
// sensor.fb.Sample initialised on the same buffer object at the element's position, so it shares
// the bytes. Gives None when the vector is absent.
py::object samples(PyObject* self, glue::Arguments<1> arguments) {
  const auto [j] = arguments;
  const std::int64_t index = element_index(j);
  const auto table = table_of(self);
  const auto vector = table.samples();
  if (!vector) return py::none();
  const std::size_t position = table.sample_position(*vector, index);
  py::object view = glue::call(sample_class());
  glue::call_method(view, "Init", py::handle(buffer_of(self).view.obj), position);
  return view;
}

// An absent vector has length 0.
py::object samples_length(PyObject* self) {
  const auto vector = table_of(self).samples();
  return py::int_(vector ? vector->length : 0);
}

py::object samples_is_none(PyObject* self) { return py::bool_(!table_of(self).has(core::records::LumetSlot::Samples)); }

// An absent vector gives 0 here, not None.
py::object samples_per_channel(PyObject* self, glue::Arguments<1> arguments) {
  const auto [j] = arguments;
  const std::int64_t index = element_index(j);
  const auto table = table_of(self);
  const auto vector = table.samples_per_channel();
  if (!vector) return py::int_(0);
  return py::int_(table.samples_per_channel(*vector, index));
}

py::object samples_per_channel_length(PyObject* self) {
  const auto vector = table_of(self).samples_per_channel();
  return py::int_(vector ? vector->length : 0);
}

py::object samples_per_channel_is_none(PyObject* self) {
  return py::bool_(!table_of(self).has(core::records::LumetSlot::SamplesPerChannel));
}

// numpy's int32 view when numpy imports, else a read-only int32 memoryview; 0 when absent.
py::object samples_per_channel_as_numpy(PyObject* self) {
  // An absent vector gives 0, as SamplesPerChannel does.
  const auto vector = table_of(self).samples_per_channel();
  if (!vector) return py::int_(0);
  // Held here: importing numpy runs Python code, which may rebind the view.
  py::object buffer = py::reinterpret_borrow<py::object>(buffer_of(self).view.obj);
  // The first read of np goes through the module's __getattr__, which stores numpy, or None when
  // it is not installed, on the module.
  py::object np = glue::get_attribute(glue::import_module("sensor.fb.Lumet"), "np");
  if (!np.is_none()) {
    py::dict keywords;
    // count is in items and offset is in bytes. For example, a vector of 3 at byte 40 reads bytes
    // 40 to 51 as little-endian int32.
    keywords["dtype"] = glue::call_method(np, "dtype", "<i4");
    keywords["count"] = vector->length;
    keywords["offset"] = vector->elements;
    return glue::call_with_keywords(np.attr("frombuffer"), py::make_tuple(buffer), keywords);
  }
  // Fallback without numpy: the same vector of 3 at byte 40 becomes bytes[40:52].cast('i'), three
  // native ints, made read-only.
  py::object exported = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(buffer.ptr()));
  if (!exported) throw py::error_already_set();
  py::object bytes = glue::call_method(exported, "cast", "B");  // positions count bytes, whatever the exporter's items
  py::slice part(static_cast<Py_ssize_t>(vector->elements),
                 static_cast<Py_ssize_t>(vector->elements + 4 * std::size_t{vector->length}), 1);
  return glue::call_method(glue::call_method(bytes[part], "cast", "i"), "toreadonly");
}

// Each read makes a new namespace holding the buffer object and the current position.
py::object get_tab(PyObject* self) {
  buffer_of(self).require("Lumet");
  return py::reinterpret_steal<py::object>(buffer_of(self).table());
}

using core::records::LumetTable;

// GetRootAs and GetRootAsLumet are class methods, so they construct an instance of whatever type
// they are called on.
PyMethodDef kMethods[] = {
    glue::declare_class_method<&get_root<false>>("GetRootAs", {"buf", "offset=0"}, ""),
    glue::declare_class_method<&get_root<true>>("GetRootAsLumet", {"buf", "offset=0"},
                                                "This method is deprecated. Please switch to GetRootAs."),
    glue::declare_method<&init>("Init", {"buf", "pos"}, ""),
    glue::declare_method<&device_mac>("DeviceMac", ""),
    glue::declare_method<&scalar<&LumetTable::data_type>>("DataType", ""),
    glue::declare_method<&scalar<&LumetTable::last_package_counter>>("LastPackageCounter", ""),
    glue::declare_method<&scalar<&LumetTable::last_package_index>>("LastPackageIndex", ""),
    glue::declare_method<&scalar<&LumetTable::lost_package_count>>("LostPackageCount", ""),
    glue::declare_method<&scalar<&LumetTable::resolution_bits>>("ResolutionBits", ""),
    glue::declare_method<&scalar<&LumetTable::resolution_signed>>("ResolutionSigned", ""),
    glue::declare_method<&scalar<&LumetTable::sample_rate>>("SampleRate", ""),
    glue::declare_method<&scalar<&LumetTable::channel_count>>("ChannelCount", ""),
    glue::declare_method<&scalar<&LumetTable::channel_mask>>("ChannelMask", ""),
    glue::declare_method<&scalar<&LumetTable::min_package_sample_count>>("MinPackageSampleCount", ""),
    glue::declare_method<&scalar<&LumetTable::package_sample_count>>("PackageSampleCount", ""),
    glue::declare_method<&scalar<&LumetTable::package_index_length>>("PackageIndexLength", ""),
    glue::declare_method<&scalar<&LumetTable::k>>("K", ""),
    glue::declare_method<&samples>("Samples", {"j"}, ""),
    glue::declare_method<&samples_length>("SamplesLength", ""),
    glue::declare_method<&samples_is_none>("SamplesIsNone", ""),
    glue::declare_method<&samples_per_channel>("SamplesPerChannel", {"j"}, ""),
    glue::declare_method<&samples_per_channel_as_numpy>("SamplesPerChannelAsNumpy", ""),
    glue::declare_method<&samples_per_channel_length>("SamplesPerChannelLength", ""),
    glue::declare_method<&samples_per_channel_is_none>("SamplesPerChannelIsNone", ""),
    {nullptr, nullptr, 0, nullptr},
};

// The only attribute. It raises AttributeError like any accessor while the view is unbound.
PyGetSetDef kAttributes[] = {
    glue::getter<&get_tab>("_tab", "the buffer (Bytes) and the table's position (Pos)"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The traverse and clear slots are needed because the bound export holds a reference to the buffer
// object.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(table_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(view_dealloc<TableObject>)},
    {Py_tp_traverse, reinterpret_cast<void*>(view_traverse<TableObject>)},
    {Py_tp_clear, reinterpret_cast<void*>(view_clear<TableObject>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kAttributes},
    {Py_tp_doc, const_cast<char*>(kConstructor.type_doc())},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC matches the traverse and clear slots.
PyType_Spec kSpec = {"sensor.fb.Lumet.Lumet", sizeof(TableObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, kSlots};

}  // namespace

// The registered name is "Lumet", the same as the module's own name.
void add_table_view(py::module_& module) { glue::add_type(module, kSpec, "Lumet"); }

}  // namespace sensor::fb
