// The type Ombrel: construction, lifetime, the attributes that C++ state backs,
// the callback properties, and the method table.
#include <string>

#include "host.hpp"
#include "ombrel_api.hpp"
#include "profile.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/capi.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/native_type.hpp"
#include "pyglue/sdk_log.hpp"
#include "pyglue/texts.hpp"

namespace sensor::ombrel {

namespace {

using core::profile::Callback;
using core::profile::Guard;
using core::profile::slot_of;

// The constructor's signature and docstring. Five optional arguments, each defaulting to None, are
// bound in this order by profile_new, and Py_tp_doc below publishes the text as the type's
// documentation.
constexpr glue::Constructor<5> kConstructor{
    "Ombrel",
    {"device=None", "adv=None", "mac=None", "serialized=None", "dorvalt=None"},
    "The application's handle on one sensor: its state, its commands in blocking and awaitable form, and its "
    "callbacks."};

// Every object handled here is an instance of the type built from kSpec, whose basic size is
// sizeof(ProfileObject). The cast therefore reaches its dict, weakrefs and state fields.
ProfileObject& profile_of(PyObject* self) { return *reinterpret_cast<ProfileObject*>(self); }

// Builds the instance in a fixed order: allocation, the dict, the proxy, the identity, the
// callback slots, device info and chip type, and last the C++ state. A step that throws leaves
// guarded to return its fallback, nullptr.
PyObject* profile_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto [device, adv, mac, serialized, dorvalt] =
        glue::bind_arguments<5>(kConstructor.signature(), args, kwargs);
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw py::error_already_set();
    // The new reference is held by owner, so a throw in any later step drops the half-built
    // object. Its dealloc then finds state still null: the finaliser skips finalise, and the
    // delete is a no-op.
    py::object owner = py::reinterpret_steal<py::object>(self);
    ProfileObject& profile = profile_of(self);
    // The dict must exist before the set_field calls below, because set_field does nothing while
    // dict is null.
    profile.dict = PyDict_New();
    if (profile.dict == nullptr) throw py::error_already_set();
    // A missing dorvalt argument is stored as None, so "_dorvalt" always holds a value.
    set_field(self, "_dorvalt", dorvalt ? dorvalt : py::handle(Py_None));
    // The lane names built below come from mac_text, which reads "_device_mac" from the dict, so
    // this step must come before them.
    fill_identity(self, device, adv, mac, serialized);
    // Every callback slot starts as None, so each callback property reads None until it is
    // assigned.
    for (const core::profile::CallbackSlot& slot : core::profile::kCallbackSlots)
      set_field(self, slot.field, py::none());
    set_field(self, "_device_info", py::none());
    set_field(self, "_chip_type", glue::get_attribute(glue::get_attribute(g_brisel.get(), "BLEChipType"), "Unknown"));

    // The state stays in a unique_ptr until both pools exist. If building a pool throws, the
    // unique_ptr frees the state and profile.state stays null, which state_of reports as "the
    // profile was not constructed". Both pools take the sensor's shared switches.
    auto state = std::make_unique<ProfileState>();
    const std::string mac_shown = mac_text(self);
    state->callbacks =
        std::make_unique<CallbackPool>(kTag, core::profile::callback_lane(mac_shown), state->sensor.shared_switches());
    state->records =
        std::make_unique<CallbackPool>(kTag, core::profile::record_lane(mac_shown), state->sensor.shared_switches());
    // From here the object owns the state; profile_dealloc deletes it.
    profile.state = state.release();
    return owner.release().ptr();
  });
}

// Visits the dict, which holds each Python value the profile keeps, and the heap type, which each
// instance references.
int profile_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(profile_of(self).dict);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Drops only the dict; the C++ state lives on until dealloc. After a clear, field reads None and
// set_field does nothing.
int profile_clear(PyObject* self) {
  Py_CLEAR(profile_of(self).dict);
  return 0;
}

// Runs finalise only for a fully constructed profile. A finaliser cannot raise, so an error left
// set is written as unraisable.
void profile_finalize(PyObject* self) {
  glue::guarded<int>(0, [&] {
    if (profile_of(self).state != nullptr) finalise(self);
    return 0;
  });
  if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
}

void profile_dealloc(PyObject* self) {
  // This runs profile_finalize at most once. A negative result means the finaliser resurrected the
  // object, so it must stay allocated.
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
  PyTypeObject* type = Py_TYPE(self);
  // The object is untracked before teardown, so the collector never visits it half-freed.
  PyObject_GC_UnTrack(self);
  ProfileObject& profile = profile_of(self);
  if (profile.weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  delete profile.state;
  profile.state = nullptr;
  profile_clear(self);
  type->tp_free(self);
  // An instance of a heap type holds a reference to its type; it is released after tp_free, once
  // nothing reads the type.
  Py_DECREF(type);
}

// --- attributes backed by C++ state ---------------------------------------------------

template <auto Read>
PyObject* get_switch(PyObject* self, void*) {
  // Read is a member-function pointer of Switches, such as &Switches::inited; one getter is
  // instantiated per switch, and each reads the atomic without a lock.
  return glue::guarded<PyObject*>(nullptr, [&] { return py::bool_((switches_of(self).*Read)()).release().ptr(); });
}

template <auto Read>
PyObject* get_number(PyObject* self, void*) {
  return glue::guarded<PyObject*>(nullptr, [&] { return py::int_((switches_of(self).*Read)()).release().ptr(); });
}

template <Guard Which>
PyObject* get_guard(PyObject* self, void*) {
  return glue::guarded<PyObject*>(nullptr, [&] { return py::bool_(switches_of(self).held(Which)).release().ptr(); });
}

PyObject* get_state(PyObject* self, void*) {
  return glue::guarded<PyObject*>(nullptr, [&] { return state_member(switches_of(self).state()).release().ptr(); });
}

PyObject* get_dropped(PyObject* self, void*) {
  return glue::guarded<PyObject*>(nullptr, [&] {
    // Sums two counts: records the data pool dropped and records the sensor dropped. For example,
    // 3 and 2 read as 5.
    return py::int_(state_of(self).records->dropped() + sensor_of(self).dropped_records()).release().ptr();
  });
}

// Delivery's switch, which the profile's start and stop set; a profile's own tests set it too.
int set_streaming(PyObject* self, PyObject* value, void*) {
  return glue::guarded<int>(-1, [&] {
    // Deleting the attribute arrives as a null value and is refused.
    if (value == nullptr) glue::raise_error(PyExc_AttributeError, "cannot delete _is_data_transfering");
    switches_of(self).set_streaming(glue::truth(value));
    return 0;
  });
}

PyObject* get_device(PyObject* self, void*) {
  return glue::guarded<PyObject*>(nullptr, [&] { return field(self, "_device").release().ptr(); });
}

// A callback property: reads the stored callable; a write takes a callable or None (a value that
// cannot be called would only fail later, on a callback thread), logs and stores it.
template <Callback Which>
PyObject* get_callback(PyObject* self, void*) {
  // The slot's field names the dict key holding the callable.
  return glue::guarded<PyObject*>(nullptr, [&] { return field(self, slot_of(Which).field).release().ptr(); });
}

template <Callback Which>
int set_callback(PyObject* self, PyObject* value, void*) {
  return glue::guarded<int>(-1, [&] {
    // Deleting the property arrives as a null value and stores None, the same as assigning None.
    const py::object callback =
        glue::callable_or_none(value == nullptr ? py::handle(Py_None) : value, slot_of(Which).property);
    if (sdklog::debug_enabled()) sdklog::debug(kTag, slot_of(Which).registered_line);
    set_field(self, slot_of(Which).field, callback);
    return 0;
  });
}

// Several getters appear twice, under a camelCase name and an underscored name. Of the switches,
// only _is_data_transfering is writable. The __dict__ entry relies on __dictoffset__ in kMembers.
PyGetSetDef kGetSet[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"deviceState", get_state, nullptr, "The connection state (DeviceStateEx).", nullptr},
    {"_device_state", get_state, nullptr, "The connection state (DeviceStateEx).", nullptr},
    {"hasInited", get_switch<&Switches::inited>, nullptr, "Whether the sensor was initialised.", nullptr},
    {"_has_inited", get_switch<&Switches::inited>, nullptr, "Whether the sensor was initialised.", nullptr},
    {"isDataTransfering", get_switch<&Switches::streaming>, nullptr, "Whether records are delivered.", nullptr},
    {"_is_data_transfering", get_switch<&Switches::streaming>, set_streaming, "Whether records are delivered.",
     nullptr},
    {"_is_starting", get_guard<Guard::Starting>, nullptr, "Whether a start or stop of the stream runs.", nullptr},
    {"_is_setting_param", get_guard<Guard::SettingParam>, nullptr, "Whether a setParam runs.", nullptr},
    {"_power", get_number<&Switches::power>, nullptr, "The cached battery level; -1 while unknown.", nullptr},
    {"_power_interval", get_number<&Switches::power_interval>, nullptr,
     "The battery refresh interval last passed to init (ms).", nullptr},
    {"_data_callback_epoch", get_number<&Switches::epoch>, nullptr, "The generation of the data stream.", nullptr},
    {"_dropped_data_callbacks", get_dropped, nullptr,
     "Records that never reached the data callback: it fell behind or was not set, or their stream ended first.",
     nullptr},
    {"BLEDevice", get_device, nullptr, "The device record (BLEDevice), the same object every time.", nullptr},
    {"onStateChanged", get_callback<Callback::State>, set_callback<Callback::State>,
     "callback(profile, state), run on the thread that changes the state.", nullptr},
    {"onErrorCallback", get_callback<Callback::Error>, set_callback<Callback::Error>,
     "callback(profile, message), run on the profile's callback threads.", nullptr},
    {"onDataCallback", get_callback<Callback::Data>, set_callback<Callback::Data>,
     "callback(profile, record), run on the profile's data thread in arrival order.", nullptr},
    {"onPowerChanged", get_callback<Callback::Power>, set_callback<Callback::Power>,
     "callback(profile, level), run on the profile's callback threads.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type's method table, kept for the process: the type reads it as long as it exists.
PyMethodDef* method_table() {
  // The table is allocated once and never freed, since the type keeps pointers into its data. Each
  // part appends its rows; the all-null row then ends the table.
  auto* table = new std::vector<PyMethodDef>;
  add_identity_methods(*table);
  add_commands_methods(*table);
  add_intake_methods(*table);
  add_connection_methods(*table);
  add_streaming_methods(*table);
  add_device_info_methods(*table);
  add_parameters_methods(*table);
  add_release_methods(*table);
  table->push_back({nullptr, nullptr, 0, nullptr});
  return table->data();
}

// These offsets tell the type machinery where the instance dict and the weakref list live.
// PyObject_GenericGetDict and PyObject_ClearWeakRefs rely on them.
PyMemberDef kMembers[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(ProfileObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(ProfileObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// method_table() runs once, while kSlots is initialised.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(profile_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(profile_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(profile_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(profile_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(profile_clear)},
    {Py_tp_methods, method_table()},
    {Py_tp_members, kMembers},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(kConstructor.type_doc())},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC pairs with the traverse and clear slots. Py_TPFLAGS_BASETYPE lets Python
// subclass Ombrel, and PyObject_TypeCheck accepts those subclasses.
PyType_Spec kSpec = {"sensor.ombrel.Ombrel", sizeof(ProfileObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE, kSlots};

// --- the table other modules take ---------------------------------------------------------

PyTypeObject* g_profile_type = nullptr;  // set at the module's import; the module holds it for the process's life

// Other modules reach a profile's C++ sensor through this entry. Any other object, or a profile
// whose state is null, yields nullptr with the Python error set.
SensorProfile* api_sensor_of(PyObject* profile) {
  return glue::guarded<SensorProfile*>(nullptr, [&] {
    if (!PyObject_TypeCheck(profile, g_profile_type)) glue::raise_error(PyExc_TypeError, "expected an Ombrel");
    return &sensor_of(profile);
  });
}

// The table other modules receive: a versioned header and the one entry, published as a capsule by
// add_profile_type.
const OmbrelApi g_api{glue::api_header<OmbrelApi>(kOmbrelApiVersion), api_sensor_of};

}  // namespace

// The state is null only for a profile whose construction did not finish.
ProfileState& state_of(PyObject* self) {
  ProfileState* state = profile_of(self).state;
  if (state == nullptr) glue::raise_error(PyExc_RuntimeError, "the profile was not constructed");
  return *state;
}

SensorProfile& sensor_of(PyObject* self) { return state_of(self).sensor; }

Switches& switches_of(PyObject* self) { return sensor_of(self).switches(); }

py::object field(PyObject* self, const char* name) {
  PyObject* dict = profile_of(self).dict;
  // A dict dropped by profile_clear reads as None for every name.
  return dict == nullptr ? py::object(py::none()) : glue::item_or_none(dict, name);
}

py::object field(PyObject* self, glue::Name& name) {
  PyObject* dict = profile_of(self).dict;
  return dict == nullptr ? py::object(py::none()) : glue::item_or_none(dict, name);
}

void set_field(PyObject* self, const char* name, py::handle value) {
  // A write after profile_clear is dropped silently.
  if (PyObject* dict = profile_of(self).dict) glue::replace_item(dict, name, value);
}

std::string mac_text(PyObject* self) { return glue::str_text(field(self, "_device_mac")); }

void add_profile_type(py::module_& module) {
  // g_profile_type must be set before any module calls api_sensor_of, which checks against it; the
  // API is published only afterwards.
  g_profile_type = reinterpret_cast<PyTypeObject*>(glue::add_type(module, kSpec, "Ombrel").ptr());
  glue::publish_api(module, "_C_API", kOmbrelApiCapsule, g_api);
}

}  // namespace sensor::ombrel
