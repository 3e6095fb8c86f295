// The type Pravenor: one instance per process, a fresh session on every
// initialisation (the previous one ended first), the properties and the
// method table.
#include <new>
#include <string>

#include "controller.hpp"
#include "host.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/capi.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/native_type.hpp"

namespace sensor::pravenor {

namespace {

// With no parameters, any argument given to Pravenor() is refused by bind_arguments.
constexpr glue::Constructor<0> kConstructor{
    "Pravenor",
    {},
    "The SDK's entry object, one per process: scanning, the profiles of the sensors, log settings and the shutdown."};

// This strong reference keeps the one instance alive, so every later construction returns it.
PyObject* g_instance = nullptr;  // the process's controller, kept for its life (GIL)

ControllerObject& controller_of(PyObject* self) { return *reinterpret_cast<ControllerObject*>(self); }

PyObject* controller_new(PyTypeObject* type, PyObject*, PyObject*) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // A later Pravenor() returns the same object as a new reference. Python still runs tp_init on
    // it, so each construction starts a fresh session.
    if (g_instance != nullptr) return py::reinterpret_borrow<py::object>(g_instance).release().ptr();
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw py::error_already_set();
    py::object owner = py::reinterpret_steal<py::object>(self);
    ControllerObject& controller = controller_of(self);
    // The dict is created here, so field and set_field work even before the first init. The
    // session pointer stays null until then.
    controller.session = nullptr;
    controller.dict = PyDict_New();
    if (controller.dict == nullptr) throw py::error_already_set();
    // The instance is also stored on the type as _instance, which is allowed because this type is
    // not immutable. The copy in g_instance is an extra reference that is never dropped.
    glue::call(g_setattr.get(), py::handle(reinterpret_cast<PyObject*>(type)), "_instance", owner);
    g_instance = py::object(owner).release().ptr();
    return owner.release().ptr();
  });
}

int controller_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return glue::guarded<int>(-1, [&] {
    glue::bind_arguments<0>(kConstructor.signature(), args, kwargs);
    ControllerObject& controller = controller_of(self);
    glue::Interruptions interrupts;  // raised once the new session is in place
    // Any Ctrl-C caught while ending the old session is held and raised only at the end. That way
    // the controller is never left without a session.
    if (controller.session != nullptr) {
      // The previous session's worker and sensors would otherwise run on unseen.
      end_session(**controller.session, core::controller::kReleaseBound, interrupts);
      // Ctrl-C hurried that end; the process goes on, and its own shutdown takes its time again.
      if (interrupts.interrupted()) glue::stop_hurrying();
    }
    // The new session is built before the old pointer is replaced. If make_session throws, the
    // ended old session stays current.
    std::shared_ptr<Session> session = make_session();
    if (controller.session == nullptr) {
      // The shared_ptr lives on the heap because the struct is allocated by tp_alloc and never
      // constructed. controller_dealloc deletes it.
      controller.session = new std::shared_ptr<Session>(session);
    } else {
      *controller.session = session;  // the handlers bound to the previous proxy keep only a weak hold on it
    }
    // Both callback fields are reset to None on every init, so callbacks from an earlier session
    // do not carry over.
    set_field(self, "_dorvalt", session->proxy);
    set_field(self, "_device_callback", py::none());
    set_field(self, "_enable_callback", py::none());
    add_exit_hook(self, *session);
    interrupts.raise_kept();
    return 0;
  });
}

int controller_traverse(PyObject* self, visitproc visit, void* arg) {
  // Only the dict is visited; the session holds Python objects that the collector does not see
  // through this object.
  Py_VISIT(controller_of(self).dict);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int controller_clear(PyObject* self) {
  Py_CLEAR(controller_of(self).dict);
  return 0;
}

void controller_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  ControllerObject& controller = controller_of(self);
  // Deleting the holder drops the controller's reference to the session. Other holders of the
  // shared_ptr keep it alive.
  delete controller.session;
  controller.session = nullptr;
  controller_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// --- properties -------------------------------------------------------------------

template <typename Make>
PyObject* getter(Make&& make) {
  // The result of make() is handed out as a new reference. A failure, including a RuntimeError
  // from session_of before the first init, gives null.
  return glue::guarded<PyObject*>(nullptr, [&] { return py::object(make()).release().ptr(); });
}

void refuse_delete(PyObject* value) {
  // A setter receives null when the attribute is deleted.
  if (value == nullptr) glue::raise_error(PyExc_AttributeError, "cannot delete this attribute");
}

PyObject* get_is_scanning(PyObject* self, void*) {
  return getter([&] { return py::bool_(session_of(self)->chain.scanning()); });
}
// The getter ignores both its object and its closure, so it works before the first init.
PyObject* get_true(PyObject*, void*) { Py_RETURN_TRUE; }
PyObject* get_has_callback(PyObject* self, void*) {
  // field gives None when the key is absent or the dict was cleared, so both cases read as no
  // callback.
  return getter([&] { return py::bool_(!field(self, "_device_callback").is_none()); });
}
int set_enable_callback(PyObject* self, PyObject* value, void*) {
  return glue::guarded<int>(-1, [&] {
    refuse_delete(value);
    // The value is stored without any check that it can be called.
    set_field(self, "_enable_callback", value);
    return 0;
  });
}
int set_device_callback(PyObject* self, PyObject* value, void*) {
  return glue::guarded<int>(-1, [&] {
    refuse_delete(value);
    // The value must be callable or None; anything else raises before the field changes.
    set_field(self, "_device_callback", glue::callable_or_none(value, "onDeviceFoundCallback"));
    return 0;
  });
}
PyObject* get_proxy_started(PyObject* self, void*) {
  return getter([&] { return py::bool_(session_of(self)->proxy_started.load()); });
}
PyObject* get_period(PyObject* self, void*) {
  return getter([&] { return py::int_(session_of(self)->chain.period_ms()); });
}
PyObject* get_backend(PyObject* self, void*) {
  return getter([&] { return py::str(session_of(self)->backend_name); });
}
// This read needs no session and answers even before the first init.
PyObject* get_terminated(PyObject*, void*) { return PyBool_FromLong(terminated() ? 1 : 0); }
PyObject* get_profiles(PyObject* self, void*) {
  return getter([&] {
    py::dict profiles;
    // A new dict is built on each read, so changing it leaves the registry as it was.
    for (const auto& [mac, profile] : session_of(self)->registry.snapshot()->ordered) profiles[py::str(mac)] = profile;
    return profiles;
  });
}

// Two entries pair a bool getter with a setter that stores something else, so reading such an
// attribute back does not give the stored callable.
PyGetSetDef kGetSet[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"isScanning", get_is_scanning, nullptr, "Whether periodic scanning is on.", nullptr},
    {"isEnable", get_true, nullptr, "Always true.", nullptr},
    {"onEnableCallback", get_true, set_enable_callback, "Reads true; a callable stored here is never called.", nullptr},
    {"hasDeviceFoundCallback", get_has_callback, nullptr, "Whether a device-found callback is set.", nullptr},
    {"onDeviceFoundCallback", get_has_callback, set_device_callback,
     "Set: the callable that periodic scanning hands each device list (None removes it); read: whether one is set.",
     nullptr},
    {"_is_scanning", get_is_scanning, nullptr, "Whether periodic scanning is on.", nullptr},
    {"_dorvalt_started", get_proxy_started, nullptr, "Whether the worker was started and the handlers bound.", nullptr},
    {"_device_callback_period", get_period, nullptr, "The period in ms of periodic scanning.", nullptr},
    {"_ble_backend_name", get_backend, nullptr, "The backend that the worker reported.", nullptr},
    {"_terminated", get_terminated, nullptr, "Whether the SDK was terminated; never cleared.", nullptr},
    {"_ombrels", get_profiles, nullptr, "A copy of the registry: MAC -> profile, in order of registration.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kMethods[] = {
    glue::declare_method<&method_scan>("scan", {"period"},
                                       "Scans once for period ms (0 to a day) and returns the devices found; [] when "
                                       "no answer comes within 10 s more, or after terminate."),
    glue::declare_method<&method_async_scan>("asyncScan", {"period"},
                                             "The awaitable form of scan; [] when no answer comes in time."),
    glue::declare_method<&method_start_scan>("startScan", {"periodInMs"},
                                             "Starts periodic scanning, each discovery periodInMs long (1 ms to a "
                                             "day); False after terminate."),
    glue::declare_method<&method_stop_scan>("stopScan", "Stops periodic scanning."),
    glue::declare_method<&method_ensure_proxy>("_ensure_dorvalt", "Starts the worker and binds the handlers, once."),
    glue::declare_method<&method_scan_once_result>("_on_ziziv_scan_once_result", {"msg"},
                                                   "Takes a one-shot scan answer."),
    glue::declare_method<&method_scan_result>("_on_ziziv_scan_result", {"msg"}, "Takes a periodic scan answer."),
    glue::declare_method<&method_device_message>("_on_ziziv_device_message", {"device_mac", "msg"},
                                                 "Hands a device message to the profile of its MAC."),
    glue::declare_method<&method_backend_info>("_on_ziziv_backend_info", {"msg"}, "Takes the worker's backend report."),
    glue::declare_method<&method_require_sensor>("requireSensor", {"device"},
                                                 "The profile of device.Address, made when missing."),
    glue::declare_method<&method_get_sensor>("getSensor", {"deviceMac"},
                                             "The profile registered under deviceMac, or None."),
    glue::declare_method<&method_connected_sensors>("getConnectedSensors", "The profiles Connected or Ready."),
    glue::declare_method<&method_connected_devices>("getConnectedDevices",
                                                    "The device records of the profiles Connected or Ready."),
    glue::declare_method<&method_backend_name>("getBLEBackendName", "'ziziv' or 'bumble', as the worker reported."),
    glue::declare_method<&method_terminate>(
        "terminate",
        "Shuts the SDK down in this process, once: releases the connected sensors, "
        "stops the worker, the SDK loop and the log writers. Ctrl-C hurries what is "
        "left, which still runs, and is raised at the end."),
    glue::declare_method<&method_set_debug_enabled>("setDebugEnabled", {"enabled"}, "Turns debug log lines on or off."),
    glue::declare_method<&method_set_log_path>(
        "setLogPath", {"path=None"},
        "Moves the main log file of both processes: None for the default path, '' for none."),
    glue::declare_method<&method_enable_file_log>("enableFileLog", {"enabled=True"},
                                                  "Turns the main log file of both processes on or off."),
    glue::declare_method<&method_set_controller_log_path>(
        "setControllerLogPath", {"path=None"},
        "Moves the controller log file: None for the default path, '' for none."),
    glue::declare_method<&method_enable_controller_log>("enableControllerLog", {"enabled=True"},
                                                        "Turns the controller log file on or off."),
    glue::declare_method<&method_sync_log_path>("_sync_log_path_to_subprocess",
                                                "Sends the main log path to a running worker."),
    glue::declare_method<&method_bin_file_info>(
        "getBinFileInfo", {"file_path"}, "A recording's configuration with its replay_duration in seconds, or None."),
    glue::declare_method<&method_replay_bin_file>(
        "replayBinFile", {"file_path", "sensor=None", "realtime=True", "timeout=None"},
        "Has the worker feed a recording to a profile's data callback, held back by a slow one; blocks until it "
        "ends or the time-out passes. The profile used, or None; a replay that fails part way hands on the records "
        "before the failure first. Records that never reach the callback count in its _dropped_data_callbacks."),
    glue::declare_method<&method_set_replay_paused>("_setBinReplayPaused", {"sensor", "paused"},
                                                    "Pauses or resumes the sensor's replay."),
    glue::declare_method<&method_pause_replay>("pauseBinReplay", {"sensor"},
                                               "Pauses the sensor's replay; the answer text."),
    glue::declare_method<&method_resume_replay>("resumeBinReplay", {"sensor"},
                                                "Resumes the sensor's replay; the answer text."),
    glue::declare_method<&method_stop_replay>(
        "stopBinReplay", {"sensor"}, "Stops the sensor's replay and answers once it has ended: \"OK\", or why not."),
    glue::declare_method<&method_clean_bin_files>(
        "cleanBinFiles", {"max_age_days=None"},
        "Deletes closed recordings of the log directory at least max_age_days old (all when None); the count deleted."),
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef kMembers[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(ControllerObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(controller_new)},
    {Py_tp_init, reinterpret_cast<void*>(controller_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(controller_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(controller_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(controller_clear)},
    {Py_tp_methods, kMethods},
    {Py_tp_members, kMembers},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(kConstructor.type_doc())},
    {0, nullptr},
};

// The type is left mutable, because controller_new sets _instance on it.
PyType_Spec kSpec = {"sensor.pravenor.Pravenor", sizeof(ControllerObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                     kSlots};

}  // namespace

std::shared_ptr<Session> session_of(PyObject* self) {
  ControllerObject& controller = controller_of(self);
  if (controller.session == nullptr) glue::raise_error(PyExc_RuntimeError, "Pravenor was not initialised");
  // A copy of the shared_ptr is returned, so the session outlives its replacement by a later init
  // while the caller still uses it.
  return *controller.session;
}

py::object field(PyObject* self, const char* name) {
  PyObject* dict = controller_of(self).dict;
  // After controller_clear the dict is null, and every field then reads as None.
  return dict == nullptr ? py::object(py::none()) : glue::item_or_none(dict, name);
}

void set_field(PyObject* self, const char* name, py::handle value) {
  // After controller_clear there is no dict, and the write is silently skipped.
  if (PyObject* dict = controller_of(self).dict) glue::replace_item(dict, name, value);
}

void add_controller_type(py::module_& module) { glue::add_type(module, kSpec, "Pravenor"); }

}  // namespace sensor::pravenor
