// sensor.brisel: device records and enums: DeviceStateEx, BLEChipType,
// BLEDevice and DeviceInfo. Plain records whose fields take any value after
// construction.
#include "pyglue/arguments.hpp"
#include "pyglue/capi.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/enums.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/native_type.hpp"
#include "pyglue/runtime.hpp"

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>

namespace py = pybind11;

namespace sensor::brisel {

// These numbers become the member values of the DeviceStateEx enum registered in the module init
// below.
enum class DeviceStateEx { Disconnected = 0, Connecting = 1, Connected = 2, Ready = 3, Disconnecting = 4, Invalid = 5 };
// TAV and RFSTAR carry 0 and 1, the same numbers as Chip::Tav and Chip::Rfstar in the worker;
// Unknown lies outside both at -1.
enum class BLEChipType { Unknown = -1, TAV = 0, RFSTAR = 1 };

namespace {

// A field's value. Fields can be deleted like any plain attribute; a deleted
// one raises the AttributeError that reading it raises.
py::handle present(PyObject* self, PyObject* value, const char* name) {
  // A null slot means the field was deleted through its member; the message follows Python's own
  // attribute error, with the type name cut to 100 characters. The handle returned is borrowed
  // from the object, so callers take their own reference, as assigning into a py::dict or passing
  // it to py::make_tuple does.
  if (value == nullptr) {
    glue::raise_error(PyExc_AttributeError, "'" + glue::type_name(self).substr(0, 100) + "' object has no attribute '" +
                                                std::string(name) + "'");
  }
  return value;
}

// --- BLEDevice ---------------------------------------------------------------

struct BLEDeviceObject {
  // Nothing but object pointers follows the header: traverse, clear and dealloc walk the fields as
  // an array, and the static_assert below ties this layout to DeviceInfoObject's.
  PyObject_HEAD PyObject* name;
  PyObject* address;
  PyObject* rssi;
};

// The names device_new binds its three arguments against, in this order.
constexpr glue::Constructor<3> kDeviceConstructor{
    "BLEDevice", {"name", "address", "rssi"}, "Identity of a sensor device."};

PyObject* device_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto [name, address, rssi] = glue::bind_arguments<3>(kDeviceConstructor.signature(), args, kwargs);
    // Checked in this order: rssi, name, address.
    py::int_ strength = glue::host_int(rssi, "rssi");
    py::str name_text = glue::exact_str(name, "name");
    py::str address_text = glue::exact_str(address, "address");
    // Allocation waits until every argument has passed its check, so a rejected argument leaves no
    // half-built object to release.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw py::error_already_set();
    auto* device = reinterpret_cast<BLEDeviceObject*>(self);
    // release() hands each checked object's reference over to its slot, which clear drops later.
    device->name = name_text.release().ptr();
    device->address = address_text.release().ptr();
    device->rssi = strength.release().ptr();
    return self;
  });
}

// --- DeviceInfo --------------------------------------------------------------

constexpr std::array<const char*, 29> kInfoFields{"DeviceName",
                                                  "ModelName",
                                                  "HardwareVersion",
                                                  "FirmwareVersion",
                                                  "PpgChannelCount",
                                                  "PpgSampleRate",
                                                  "Spo2ChannelCount",
                                                  "Spo2SampleRate",
                                                  "ImpeChannelCount",
                                                  "ImpeSampleRate",
                                                  "EmgChannelCount",
                                                  "EmgSampleRate",
                                                  "EegChannelCount",
                                                  "EegSampleRate",
                                                  "EcgChannelCount",
                                                  "EcgSampleRate",
                                                  "AccChannelCount",
                                                  "AccSampleRate",
                                                  "GyroChannelCount",
                                                  "GyroSampleRate",
                                                  "BrthChannelCount",
                                                  "BrthSampleRate",
                                                  "MagAngleChannelCount",
                                                  "MagAngleSampleRate",
                                                  "EulerChannelCount",
                                                  "EulerSampleRate",
                                                  "QuatChannelCount",
                                                  "QuatSampleRate",
                                                  "MTUSize"};
// The first four fields, names and versions, start as empty strings; the other 25, counts, rates
// and MTUSize, start as the integer 0.
constexpr std::size_t kTextFields = 4;

struct DeviceInfoObject {
  // Slot i holds the field named kInfoFields[i]; the member table and the state methods rely on
  // this shared index.
  PyObject_HEAD PyObject* fields[kInfoFields.size()];
};

constexpr glue::Constructor<0> kInfoConstructor{"DeviceInfo", {}, "The device's information block."};

PyObject* info_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (args != nullptr) glue::bind_arguments<0>(kInfoConstructor.signature(), args, kwargs);
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw py::error_already_set();
    auto* info = reinterpret_cast<DeviceInfoObject*>(self);
    for (std::size_t i = 0; i < kInfoFields.size(); ++i) {
      info->fields[i] = i < kTextFields ? PyUnicode_FromString("") : PyLong_FromLong(0);
    }
    return self;
  });
}

// The state: a dict of the 29 fields.
py::object info_getstate(PyObject* self) {
  // Every field must be present: a deleted one raises AttributeError through present rather than
  // leaving a gap in the state.
  auto* info = reinterpret_cast<DeviceInfoObject*>(self);
  py::dict state;
  for (std::size_t i = 0; i < kInfoFields.size(); ++i) {
    state[kInfoFields[i]] = present(self, info->fields[i], kInfoFields[i]);
  }
  return state;
}

py::object info_setstate(PyObject* self, PyObject* state) {
  py::dict fields = py::reinterpret_borrow<py::dict>(state);
  if (!PyDict_Check(state)) glue::raise_incorrect_type("state", "dict", state);
  auto* info = reinterpret_cast<DeviceInfoObject*>(self);
  for (std::size_t i = 0; i < kInfoFields.size(); ++i) {
    // PyDict_GetItemString returns a borrowed reference, hence Py_NewRef before storing; keys that
    // name no field are passed over.
    PyObject* value = PyDict_GetItemString(fields.ptr(), kInfoFields[i]);
    if (value == nullptr) glue::raise_error(PyExc_ValueError, std::string("DeviceInfo state lacks ") + kInfoFields[i]);
    // Py_SETREF writes the new value before releasing the old, so code run by the old value's
    // release never finds a freed object in the slot.
    Py_SETREF(info->fields[i], Py_NewRef(value));
  }
  return py::none();
}

// --- shared slots of both records (object fields only) -----------------------

// Both records hold nothing but object fields, right after the header.
static_assert(offsetof(DeviceInfoObject, fields) == offsetof(BLEDeviceObject, name));

template <typename Object, std::size_t Count>
PyObject** object_fields(PyObject* self) {
  // The static_assert above puts the first field of both records at one offset, so
  // BLEDeviceObject's offset serves for either, with Count pointers following it.
  return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offsetof(BLEDeviceObject, name));
}

template <std::size_t Count>
int traverse(PyObject* self, visitproc visit, void* arg) {
  PyObject** fields = object_fields<void, Count>(self);
  for (std::size_t i = 0; i < Count; ++i) Py_VISIT(fields[i]);
  // An instance of a heap type made from a spec holds a reference to its type, so the type is
  // visited here and released in dealloc.
  Py_VISIT(Py_TYPE(self));
  return 0;
}

template <std::size_t Count>
int clear(PyObject* self) {
  PyObject** fields = object_fields<void, Count>(self);
  // Py_CLEAR nulls each slot before releasing it, so a clear by the collector followed by dealloc
  // releases nothing twice.
  for (std::size_t i = 0; i < Count; ++i) Py_CLEAR(fields[i]);
  return 0;
}

template <std::size_t Count>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracked first, so the collector cannot reach the object while its fields are being cleared.
  PyObject_GC_UnTrack(self);
  clear<Count>(self);
  type->tp_free(self);
  // The type reference goes last, once tp_free, reached through it, has run.
  Py_DECREF(type);
}

// The three fields, in order.
py::tuple device_fields(PyObject* self) {
  auto* device = reinterpret_cast<BLEDeviceObject*>(self);
  // The labels given to present are the attribute names, so a deleted field's error names Name,
  // Address or RSSI.
  return py::make_tuple(present(self, device->name, "Name"), present(self, device->address, "Address"),
                        present(self, device->rssi, "RSSI"));
}

PyObject* device_repr(PyObject* self) {
  return glue::guarded<PyObject*>(nullptr, [&] {
    // Each field appears through its repr, whatever it holds now: BLEDevice(Name='S1',
    // Address='00:11', RSSI=-60).
    return py::str("BLEDevice(Name={!r}, Address={!r}, RSSI={!r})").format(*device_fields(self)).release().ptr();
  });
}

py::object device_reduce(PyObject* self) {
  // Rebuilt field by field, so values set after construction come back unchecked.
  py::tuple state = device_fields(self);
  // Unpickling calls the type with placeholders of the kinds device_new checks, two strings and an
  // int, then __setstate__ puts the saved fields back.
  return py::make_tuple(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(self))), py::make_tuple("", "", 0), state);
}

py::object device_setstate(PyObject* self, PyObject* state) {
  // Only an exact three-item tuple is accepted, the form device_reduce produces, and its items are
  // stored in Name, Address, RSSI order.
  if (!PyTuple_CheckExact(state) || PyTuple_GET_SIZE(state) != 3) glue::raise_incorrect_type("state", "tuple", state);
  auto* device = reinterpret_cast<BLEDeviceObject*>(self);
  Py_SETREF(device->name, Py_NewRef(PyTuple_GET_ITEM(state, 0)));
  Py_SETREF(device->address, Py_NewRef(PyTuple_GET_ITEM(state, 1)));
  Py_SETREF(device->rssi, Py_NewRef(PyTuple_GET_ITEM(state, 2)));
  return py::none();
}

// Py_T_OBJECT_EX raises AttributeError for a null slot and lets del store null, the state present
// reports; flag 0 leaves each member writable.
PyMemberDef kDeviceMembers[] = {
    {"Name", Py_T_OBJECT_EX, offsetof(BLEDeviceObject, name), 0, "device name"},
    {"Address", Py_T_OBJECT_EX, offsetof(BLEDeviceObject, address), 0, "the sensor's MAC"},
    {"RSSI", Py_T_OBJECT_EX, offsetof(BLEDeviceObject, rssi), 0, "signal strength of the latest scan"},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef kDeviceMethods[] = {
    glue::method<&device_reduce>("__reduce__", nullptr),
    glue::method<&device_setstate>("__setstate__", nullptr),
    {nullptr, nullptr, 0, nullptr},
};

// With Py_TPFLAGS_HAVE_GC the type needs the traverse and clear slots; each template instance is
// given its record's field count.
PyType_Slot kDeviceSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(device_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<3>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse<3>)},
    {Py_tp_clear, reinterpret_cast<void*>(clear<3>)},
    {Py_tp_members, kDeviceMembers},
    {Py_tp_methods, kDeviceMethods},
    {Py_tp_repr, reinterpret_cast<void*>(device_repr)},
    {Py_tp_doc, const_cast<char*>(kDeviceConstructor.type_doc())},
    {0, nullptr},
};

// Immutable type: its class attributes cannot be set from Python, while instances stay writable
// through their members.
PyType_Spec kDeviceSpec = {"sensor.brisel.BLEDevice", sizeof(BLEDeviceObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, kDeviceSlots};

// Entry i points at fields[i]: MTUSize, entry 28, lies 28 pointer widths past the first field. The
// last entry stays zeroed, the sentinel that ends the table.
std::array<PyMemberDef, kInfoFields.size() + 1> info_members() {
  std::array<PyMemberDef, kInfoFields.size() + 1> members{};
  for (std::size_t i = 0; i < kInfoFields.size(); ++i) {
    members[i] = {kInfoFields[i], Py_T_OBJECT_EX,
                  static_cast<Py_ssize_t>(offsetof(DeviceInfoObject, fields) + i * sizeof(PyObject*)), 0, nullptr};
  }
  return members;
}
std::array<PyMemberDef, kInfoFields.size() + 1> kInfoMembers = info_members();

// DeviceInfo pickles by name through a dict of its fields, while BLEDevice goes through __reduce__
// with a positional tuple.
PyMethodDef kInfoMethods[] = {
    glue::method<&info_getstate>("__getstate__", nullptr),
    glue::method<&info_setstate>("__setstate__", nullptr),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kInfoSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(info_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<kInfoFields.size()>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse<kInfoFields.size()>)},
    {Py_tp_clear, reinterpret_cast<void*>(clear<kInfoFields.size()>)},
    {Py_tp_members, kInfoMembers.data()},
    {Py_tp_methods, kInfoMethods},
    {Py_tp_doc, const_cast<char*>(kInfoConstructor.type_doc())},
    {0, nullptr},
};

PyType_Spec kInfoSpec = {"sensor.brisel.DeviceInfo", sizeof(DeviceInfoObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, kInfoSlots};

}  // namespace

}  // namespace sensor::brisel

PYBIND11_MODULE(brisel, module) {
  using namespace sensor::brisel;
  sensor::glue::initialize();
  module.doc() = "Device records and enums: DeviceStateEx, BLEChipType, BLEDevice, DeviceInfo.";
  sensor::glue::add_enum<DeviceStateEx>(module, "DeviceStateEx", "enum.Enum", "Connection state of a device handle.",
                                        {{"Disconnected", DeviceStateEx::Disconnected},
                                         {"Connecting", DeviceStateEx::Connecting},
                                         {"Connected", DeviceStateEx::Connected},
                                         {"Ready", DeviceStateEx::Ready},
                                         {"Disconnecting", DeviceStateEx::Disconnecting},
                                         {"Invalid", DeviceStateEx::Invalid}});
  sensor::glue::add_enum<BLEChipType>(
      module, "BLEChipType", "enum.Enum", "The BLE module a sensor carries.",
      {{"Unknown", BLEChipType::Unknown}, {"TAV", BLEChipType::TAV}, {"RFSTAR", BLEChipType::RFSTAR}});
  // Each type is built from its spec, whose dotted name places it in sensor.brisel for its repr
  // and for pickling.
  sensor::glue::add_type(module, sensor::brisel::kDeviceSpec, "BLEDevice");
  sensor::glue::add_type(module, sensor::brisel::kInfoSpec, "DeviceInfo");
}
