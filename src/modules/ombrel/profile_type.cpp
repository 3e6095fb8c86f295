// The type Ombrel: construction, lifetime, the attributes that C++ state backs,
// the callback properties, and the method table.
#include <string>

#include "host.hpp"
#include "profile.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/capi.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/native_type.hpp"
#include "pyglue/sdk_log.hpp"
#include "pyglue/texts.hpp"

namespace sensor::ombrel {

// Defined with their parts.
py::object method_send_cmd_sync(PyObject* self, glue::Arguments<2> arguments);
py::object method_send_cmd_async(PyObject* self, glue::Arguments<2> arguments);
py::object function_connect_timeout();
py::object method_on_subprocess_message(PyObject* self, glue::Arguments<1> arguments);
py::object method_set_device_state(PyObject* self, glue::Arguments<1> arguments);
py::object method_private_connect(PyObject* self);
py::object method_connect(PyObject* self);
py::object method_async_connect(PyObject* self);
py::object method_private_disconnect(PyObject* self);
py::object method_disconnect(PyObject* self);
py::object method_async_disconnect(PyObject* self);
py::object method_private_start(PyObject* self);
py::object method_private_stop(PyObject* self);
py::object method_start(PyObject* self);
py::object method_async_start(PyObject* self);
py::object method_stop(PyObject* self);
py::object method_async_stop(PyObject* self);
py::object method_private_init(PyObject* self, glue::Arguments<2> arguments);
py::object method_init(PyObject* self, glue::Arguments<2> arguments);
py::object method_async_init(PyObject* self, glue::Arguments<2> arguments);
py::object method_private_battery(PyObject* self);
py::object method_async_battery(PyObject* self);
py::object method_get_battery_level(PyObject* self);
py::object method_get_device_info(PyObject* self);
py::object method_get_chip_type(PyObject* self);
py::object method_set_param(PyObject* self, glue::Arguments<2> arguments);
py::object method_async_set_param(PyObject* self, glue::Arguments<2> arguments);
py::object method_private_set_param(PyObject* self, glue::Arguments<2> arguments);
py::object method_get_param(PyObject* self, glue::Arguments<1> arguments);
py::object method_async_get_param(PyObject* self, glue::Arguments<1> arguments);
py::object method_private_get_param(PyObject* self, glue::Arguments<1> arguments);
py::object method_app_control(PyObject* self, glue::Arguments<3> arguments);
py::object method_mode(PyObject* self, glue::Arguments<1> arguments);
py::object method_destroy(PyObject* self);

namespace {

constexpr std::size_t kCallbackThreads = 4;
constexpr std::size_t kCallbackBacklog = 4000;

constexpr glue::Constructor<5> kConstructor{
    "Ombrel",
    {"device=None", "adv=None", "mac=None", "serialized=None", "dorvalt=None"},
    "The application's handle on one sensor: its state, its commands in blocking and awaitable form, and its "
    "callbacks."};

ProfileObject& profile_of(PyObject* self) { return *reinterpret_cast<ProfileObject*>(self); }

PyObject* profile_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto [device, adv, mac, serialized, dorvalt] =
        glue::bind_arguments<5>(kConstructor.signature(), args, kwargs);
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw py::error_already_set();
    py::object owner = py::reinterpret_steal<py::object>(self);
    ProfileObject& profile = profile_of(self);
    profile.dict = PyDict_New();
    if (profile.dict == nullptr) throw py::error_already_set();
    set_field(self, "_dorvalt", dorvalt ? dorvalt : py::handle(Py_None));
    fill_identity(self, device, adv, mac, serialized);
    for (const char* callback : {"_on_state_changed", "_on_error_callback", "_on_data_callback", "_on_power_changed"}) {
      set_field(self, callback, py::none());
    }
    set_field(self, "_device_info", py::none());
    set_field(self, "_chip_type", glue::get_attribute(glue::get_attribute(g_brisel.get(), "BLEChipType"), "Unknown"));

    auto state = std::make_unique<ProfileState>();
    const std::string threads = "Ombrel-" + mac_text(self);
    state->callbacks = std::make_unique<CallbackPool>(
        CallbackPool::Options{threads + "-cb", kCallbackThreads, kCallbackBacklog, "callback backlog full, dropped "},
        state->switches);
    state->records = std::make_unique<CallbackPool>(
        CallbackPool::Options{threads + "-data", 1, kCallbackBacklog, "data callback backlog full, dropped "},
        state->switches);
    profile.state = state.release();
    return owner.release().ptr();
  });
}

int profile_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(profile_of(self).dict);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int profile_clear(PyObject* self) {
  Py_CLEAR(profile_of(self).dict);
  return 0;
}

void profile_finalize(PyObject* self) {
  glue::guarded<int>(0, [&] {
    if (profile_of(self).state != nullptr) finalise(self);
    return 0;
  });
  if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
}

void profile_dealloc(PyObject* self) {
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  ProfileObject& profile = profile_of(self);
  if (profile.weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  delete profile.state;
  profile.state = nullptr;
  profile_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// --- attributes backed by C++ state ---------------------------------------------------

template <auto Read>
PyObject* get_switch(PyObject* self, void*) {
  return glue::guarded<PyObject*>(nullptr, [&] { return py::bool_((switches_of(self).*Read)()).release().ptr(); });
}

PyObject* get_state(PyObject* self, void*) {
  return glue::guarded<PyObject*>(nullptr, [&] { return state_member(switches_of(self).state()).release().ptr(); });
}

PyObject* get_guard_starting(PyObject* self, void*) {
  return glue::guarded<PyObject*>(nullptr,
                                  [&] { return py::bool_(switches_of(self).held(Guard::Starting)).release().ptr(); });
}

PyObject* get_guard_setting(PyObject* self, void*) {
  return glue::guarded<PyObject*>(
      nullptr, [&] { return py::bool_(switches_of(self).held(Guard::SettingParam)).release().ptr(); });
}

PyObject* get_power(PyObject* self, void*) {
  return glue::guarded<PyObject*>(nullptr, [&] { return py::int_(switches_of(self).power()).release().ptr(); });
}

PyObject* get_power_interval(PyObject* self, void*) {
  return glue::guarded<PyObject*>(nullptr,
                                  [&] { return py::int_(switches_of(self).power_interval()).release().ptr(); });
}

PyObject* get_epoch(PyObject* self, void*) {
  return glue::guarded<PyObject*>(nullptr, [&] { return py::int_(switches_of(self).epoch()).release().ptr(); });
}

PyObject* get_dropped(PyObject* self, void*) {
  return glue::guarded<PyObject*>(nullptr, [&] { return py::int_(state_of(self).records->dropped()).release().ptr(); });
}

// The controller streams a recording's records through a profile for the length of a replay.
int set_streaming(PyObject* self, PyObject* value, void*) {
  return glue::guarded<int>(-1, [&] {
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
template <const char* Field, const char* Registered>
PyObject* get_callback(PyObject* self, void*) {
  return glue::guarded<PyObject*>(nullptr, [&] { return field(self, Field).release().ptr(); });
}

template <const char* Field, const char* Name, const char* Registered>
int set_callback(PyObject* self, PyObject* value, void*) {
  return glue::guarded<int>(-1, [&] {
    const py::object callback = glue::callable_or_none(value == nullptr ? py::handle(Py_None) : value, Name);
    if (sdklog::debug_enabled()) sdklog::debug(kTag, Registered);
    set_field(self, Field, callback);
    return 0;
  });
}

constexpr char kStateField[] = "_on_state_changed";
constexpr char kStateName[] = "onStateChanged";
constexpr char kStateRegistered[] = "onStateChanged registered";
constexpr char kErrorField[] = "_on_error_callback";
constexpr char kErrorName[] = "onErrorCallback";
constexpr char kErrorRegistered[] = "onErrorCallback registered";
constexpr char kDataField[] = "_on_data_callback";
constexpr char kDataName[] = "onDataCallback";
constexpr char kDataRegistered[] = "onDataCallback registered";
constexpr char kPowerField[] = "_on_power_changed";
constexpr char kPowerName[] = "onPowerChanged";
constexpr char kPowerRegistered[] = "onPowerChanged registered";

PyGetSetDef kGetSet[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"deviceState", get_state, nullptr, "The connection state (DeviceStateEx).", nullptr},
    {"_device_state", get_state, nullptr, "The connection state (DeviceStateEx).", nullptr},
    {"hasInited", get_switch<&Switches::inited>, nullptr, "Whether the sensor was initialised.", nullptr},
    {"_has_inited", get_switch<&Switches::inited>, nullptr, "Whether the sensor was initialised.", nullptr},
    {"isDataTransfering", get_switch<&Switches::streaming>, nullptr, "Whether records are delivered.", nullptr},
    {"_is_data_transfering", get_switch<&Switches::streaming>, set_streaming, "Whether records are delivered.",
     nullptr},
    {"_is_starting", get_guard_starting, nullptr, "Whether a start or stop of the stream runs.", nullptr},
    {"_is_setting_param", get_guard_setting, nullptr, "Whether a setParam runs.", nullptr},
    {"_power", get_power, nullptr, "The cached battery level; -1 while unknown.", nullptr},
    {"_power_interval", get_power_interval, nullptr, "The battery refresh interval last passed to init (ms).", nullptr},
    {"_data_callback_epoch", get_epoch, nullptr, "The generation of the data stream.", nullptr},
    {"_dropped_data_callbacks", get_dropped, nullptr, "Records dropped because the data callback fell behind.",
     nullptr},
    {"BLEDevice", get_device, nullptr, "The device record (BLEDevice), the same object every time.", nullptr},
    {"onStateChanged", get_callback<kStateField, kStateRegistered>,
     set_callback<kStateField, kStateName, kStateRegistered>,
     "callback(profile, state), run on the thread that changes the state.", nullptr},
    {"onErrorCallback", get_callback<kErrorField, kErrorRegistered>,
     set_callback<kErrorField, kErrorName, kErrorRegistered>,
     "callback(profile, message), run on the profile's callback threads.", nullptr},
    {"onDataCallback", get_callback<kDataField, kDataRegistered>, set_callback<kDataField, kDataName, kDataRegistered>,
     "callback(profile, record), run on the profile's data thread in arrival order.", nullptr},
    {"onPowerChanged", get_callback<kPowerField, kPowerRegistered>,
     set_callback<kPowerField, kPowerName, kPowerRegistered>,
     "callback(profile, level), run on the profile's callback threads.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kMethods[] = {
    glue::declare_method<&method_send_cmd_sync>(
        "_send_cmd_sync", {"cmd", "timeout=10.0"},
        "Stamps cmd with the sensor's MAC and waits for the worker's reply; {} without a proxy or a reply."),
    glue::declare_method<&method_send_cmd_async>("_send_cmd_async", {"cmd", "timeout=10.0"},
                                                 "The awaitable form of _send_cmd_sync."),
    glue::declare_function<&function_connect_timeout>(
        "_connect_timeout", "The connect limit in seconds: 25.0 on the host stack, else mossun._TIMEOUT.", METH_STATIC),
    glue::declare_method<&method_on_subprocess_message>("_on_subprocess_message", {"msg"},
                                                        "Takes one worker message for this sensor."),
    glue::declare_method<&method_set_device_state>("_set_device_state", {"state"},
                                                   "Stores the state and reports a change to onStateChanged."),
    glue::declare_method<&method_private_connect>("_connect", "The connect coroutine."),
    glue::declare_method<&method_connect>("connect", "Connects the sensor; True, False, or None when no result came."),
    glue::declare_method<&method_async_connect>("asyncConnect", "The awaitable connect."),
    glue::declare_method<&method_private_disconnect>("_disconnect", "The disconnect coroutine."),
    glue::declare_method<&method_disconnect>(
        "disconnect", "Disconnects the sensor, stopping its stream first; True, or None when no result came."),
    glue::declare_method<&method_async_disconnect>("asyncDisconnect", "The awaitable disconnect."),
    glue::declare_method<&method_private_start>("_startDataNotification", "The start coroutine."),
    glue::declare_method<&method_private_stop>("_stopDataNotification", "The stop coroutine."),
    glue::declare_method<&method_start>("startDataNotification",
                                        "Starts the stream; False while another start or stop runs or before init."),
    glue::declare_method<&method_async_start>("asyncStartDataNotification", "The awaitable start."),
    glue::declare_method<&method_stop>("stopDataNotification", "Stops the stream."),
    glue::declare_method<&method_async_stop>("asyncStopDataNotification", "The awaitable stop."),
    glue::declare_method<&method_private_init>("_init", {"packageSampleCount", "powerRefreshInterval"},
                                               "The init coroutine."),
    glue::declare_method<&method_init>("init", {"packageSampleCount", "powerRefreshInterval"},
                                       "Initialises a Ready sensor."),
    glue::declare_method<&method_async_init>("asyncInit", {"packageSampleCount", "powerRefreshInterval"},
                                             "The awaitable init."),
    glue::declare_method<&method_private_battery>("_asyncGetBatteryLevel", "The battery read coroutine."),
    glue::declare_method<&method_async_battery>("asyncGetBatteryLevel",
                                                "Reads the battery level from the sensor; -1 when it cannot."),
    glue::declare_method<&method_get_battery_level>(
        "getBatteryLevel",
        "The cached battery level: the lowest the sensor reported, kept after a disconnect; -1 while unknown. "
        "asyncGetBatteryLevel reads a fresh one."),
    glue::declare_method<&method_get_device_info>("getDeviceInfo", "The DeviceInfo of the last init, or None."),
    glue::declare_method<&method_get_chip_type>("getBLEChipType", "The sensor's BLEChipType."),
    glue::declare_method<&method_private_set_param>("_setParam", {"key", "value"}, "The set coroutine."),
    glue::declare_method<&method_set_param>("setParam", {"key", "value"}, "Sets a parameter; the reply text."),
    glue::declare_method<&method_async_set_param>("asyncSetParam", {"key", "value"}, "The awaitable setParam."),
    glue::declare_method<&method_private_get_param>("_getParam", {"key"}, "The read coroutine."),
    glue::declare_method<&method_get_param>("getParam", {"key"}, "Reads a parameter; the reply text."),
    glue::declare_method<&method_async_get_param>("asyncGetParam", {"key"}, "The awaitable getParam."),
    glue::declare_method<&method_app_control>("_asyncSet_kordil_app_control", {"open", "close", "stop"},
                                              "Sends the app control; the reply text."),
    glue::declare_method<&method_mode>("_asyncSet_kordil_mode", {"mode"}, "Sends the mode; the reply text."),
    glue::declare_method<&method_destroy>(
        "_destroy", "Releases the profile: disconnects a connected sensor and shuts the callback threads down."),
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef kMembers[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(ProfileObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(ProfileObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(profile_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(profile_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(profile_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(profile_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(profile_clear)},
    {Py_tp_methods, kMethods},
    {Py_tp_members, kMembers},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(kConstructor.type_doc())},
    {0, nullptr},
};

PyType_Spec kSpec = {"sensor.ombrel.Ombrel", sizeof(ProfileObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE, kSlots};

}  // namespace

ProfileState& state_of(PyObject* self) {
  ProfileState* state = profile_of(self).state;
  if (state == nullptr) glue::raise_error(PyExc_RuntimeError, "the profile was not constructed");
  return *state;
}

Switches& switches_of(PyObject* self) { return *state_of(self).switches; }

py::object field(PyObject* self, const char* name) {
  PyObject* dict = profile_of(self).dict;
  return dict == nullptr ? py::object(py::none()) : glue::item_or_none(dict, name);
}

void set_field(PyObject* self, const char* name, py::handle value) {
  if (PyObject* dict = profile_of(self).dict) glue::replace_item(dict, name, value);
}

std::string mac_text(PyObject* self) { return glue::str_text(field(self, "_device_mac")); }

void add_profile_type(py::module_& module) { glue::add_type(module, kSpec, "Ombrel"); }

}  // namespace sensor::ombrel
