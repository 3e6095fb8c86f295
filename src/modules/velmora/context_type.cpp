// OmbrelDataCtx: construction, lifetime and the plain operations on its state
// (clear, reset, hasInit, close, the feature tests and the flag rebuild).
#include <array>
#include <new>
#include <string>

#include "modules/velmora/context.hpp"
#include "modules/velmora/decoding/context_clear.hpp"
#include "modules/velmora/control/configuration.hpp"
#include "modules/velmora/context_fields.hpp"
#include "core/data_context/subscription_rows.hpp"
#include "modules/velmora/decoding/hand_off.hpp"
#include "modules/velmora/decoding/intake.hpp"
#include "modules/drovik/drovik_api.hpp"
#include "modules/pallox/pallox_api.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/capi.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/imported.hpp"
#include "pyglue/native_type.hpp"
#include "pyglue/sdk_log.hpp"
#include "modules/velmora/decoding/data_log.hpp"
#include "modules/velmora/decoding/data_log_queue.hpp"
#include "modules/velmora/enums.hpp"
#include "modules/velmora/decoding/send_lumet.hpp"
#include "modules/velmora/control/stream_control.hpp"
#include "modules/velmora/control/subscription.hpp"
#include "modules/velmora/decoding/template_link.hpp"
#include "modules/velmora/control/watchdog.hpp"

namespace sensor::velmora {

namespace {

using core::decoding::FeatureMaps;
using core::decoding::LumetType;

PyTypeObject* g_context_type = nullptr;

// Taken at the module's import (add_context_type): a context is made, and the
// termination flag read, on any thread, also while the interpreter exits.
constinit glue::Imported g_mossun{"sensor.mossun"};
constinit glue::Imported g_chip_types{"sensor.brisel", "BLEChipType"};
constinit glue::Imported g_threading{"threading"};

constexpr std::array<const char*, 4> kParameters{"zentor", "deviceMac", "buf", "on_reconnect_request"};
constexpr glue::Signature kSignature{"OmbrelDataCtx", kParameters, 3};
constexpr glue::Signature kNoArguments{"method", {}, 0};

constexpr std::string_view kFilterKeys[] = {"FILTER_50HZ", "FILTER_60HZ", "FILTER_HPF", "FILTER_LPF"};

py::dict switches(std::span<const std::string_view> keys) {
  py::dict map;
  for (const std::string_view key : keys) map[py::str(key.data(), key.size())] = "ON";
  return map;
}

PyObject* context_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto [zentor, device_mac, buf, on_reconnect] = glue::bind_arguments<4>(kSignature, args, kwargs);
    const py::str mac = glue::exact_str(device_mac, "deviceMac");

    // Everything the device object answers comes before any thread exists.
    py::object chip_type;
    py::object universal = py::bool_(false);
    if (zentor.is_none()) {
      chip_type = g_chip_types.get().attr("Unknown");
    } else {
      chip_type = glue::call_method(zentor, "get_chip_type");
      universal = glue::get_attribute(zentor, "_is_universal_stream");
    }
    py::object pool = py::reinterpret_steal<py::object>(pallox::pallox_api().new_pool(32, 1024, 32, 8192));
    if (!pool) throw py::error_already_set();
    const drovik::DrovikApi& drovik_api = drovik::drovik_api();
    py::list lumets;
    for (std::size_t i = 0; i < kTemplateCount; ++i) {
      PyObject* lumet = drovik_api.new_lumet();
      if (lumet == nullptr) throw py::error_already_set();
      lumets.append(py::reinterpret_steal<py::object>(lumet));
    }
    py::object data_log_queue = new_data_log_queue();
    const py::object ppg_mode = ppg_data_modes().attr("PPG_AND_SPO2");
    py::object data_log_stop = glue::call_method(g_threading.get(), "Event");
    py::object watchdog_stop = glue::call_method(g_threading.get(), "Event");

    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw py::error_already_set();
    py::object owner = py::reinterpret_steal<py::object>(self);
    ContextObject& context = context_of(self);
    context.state = new std::shared_ptr<ContextState>(std::make_shared<ContextState>());
    context.dict = PyDict_New();
    if (context.dict == nullptr) throw py::error_already_set();
    ContextState& state = **context.state;

    set_feature_map(self, py::int_(0));
    set_notify_flags(self, py::int_(0));
    set_field(self, "zentor", zentor);
    set_field(self, "_chip_type", chip_type);
    set_field(self, "deviceMac", mac);
    set_field(self, "_device_info", py::none());
    set_field(self, "_is_initing", py::bool_(false));
    set_field(self, "isUniversalStream", universal);
    set_raw_queue(self, buf);
    set_field(self, "_object_pool", pool);
    set_field(self, "isNewEMG", py::bool_(false));
    set_field(self, "ppgModel", ppg_mode);
    set_field(self, "lumets", lumets);
    link_template_records(self, lumets);
    set_field(self, "_on_data_callback", py::none());
    set_notify_map(self, switches(kNotifyKeys));
    set_field(self, "filter_map", switches(kFilterKeys));
    set_field(self, "_data_log_path", py::none());
    set_field(self, "_data_log_file", py::none());
    set_field(self, "_data_log_writer", py::none());
    set_field(self, "_data_log_queue", data_log_queue);
    set_field(self, "_data_log_thread", py::none());
    set_field(self, "_data_log_stop_event", data_log_stop);
    state.decoder.mark_progress();
    set_field(self, "_watchdog_stop_event", watchdog_stop);
    set_field(self, "_on_reconnect_request",
              on_reconnect ? py::reinterpret_borrow<py::object>(on_reconnect) : py::object(py::none()));

    // Last: the watchdog's first look must find every field in place.
    state.object = self;
    state.watchdog = glue::OwnedThread::start({.name = "DataWatchdog-" + mac.cast<std::string>(), .daemon = true},
                                              watchdog_target(*context.state));
    set_field(self, "_watchdog_thread", state.watchdog->thread_object());
    return owner.release().ptr();
  });
}

int context_traverse(PyObject* self, visitproc visit, void* arg) {
  ContextObject& context = context_of(self);
  Py_VISIT(context.dict);
  for (PyObject* lumet : context.linked) Py_VISIT(lumet);
  if (const int failed = visit_burst_objects(context.burst_objects, visit, arg)) return failed;
  if (context.state != nullptr && (*context.state)->raw_queue) {
    if (const int result = (*context.state)->raw_queue->visit_references([&](PyObject* held) -> int {
          Py_VISIT(held);
          return 0;
        })) {
      return result;
    }
  }
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int context_clear_references(PyObject* self) {
  ContextObject& context = context_of(self);
  Py_CLEAR(context.dict);
  for (PyObject*& lumet : context.linked) Py_CLEAR(lumet);
  clear_burst_objects(context.burst_objects);
  if (context.state != nullptr) (*context.state)->raw_queue.reset();
  return 0;
}

void context_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  ContextObject& context = context_of(self);
  // First the watchdog loses its way to the object: releasing the fields runs
  // Python code, which may let a tick waiting for the GIL run, and a tick that
  // still found the object would revive it and free it a second time.
  if (context.state != nullptr) {
    (*context.state)->object = nullptr;
    if (const auto& watchdog = (*context.state)->watchdog) watchdog->request_stop();
  }
  context_clear_references(self);
  if (context.state != nullptr) {
    delete context.state;
    context.state = nullptr;
  }
  type->tp_free(self);
  Py_DECREF(type);
}

// --- plain operations ----------------------------------------------------------

py::object method_clear(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  glue::bind_arguments<0>(glue::Signature{"clear", {}, 0}, args, nargs, kwnames);
  clear_context(self);
  return py::none();
}

py::object method_reset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  glue::bind_arguments<0>(glue::Signature{"reset", {}, 0}, args, nargs, kwnames);
  set_notify_flags(self, py::int_(0));
  clear_context(self);
  return py::none();
}

py::object method_has_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  glue::bind_arguments<0>(glue::Signature{"hasInit", {}, 0}, args, nargs, kwnames);
  const bool ready =
      !field(self, "_is_initing").cast<bool>() && glue::truth(feature_map(self)) && glue::truth(notify_flags(self));
  return py::bool_(ready);
}

py::object method_get_chip_type(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  glue::bind_arguments<0>(glue::Signature{"getChipType", {}, 0}, args, nargs, kwnames);
  return field(self, "_chip_type");
}

py::object method_close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  glue::bind_arguments<0>(glue::Signature{"close", {}, 0}, args, nargs, kwnames);
  state_of(self).decoder.running().store(false);
  state_of(self).intake_wake->fire();
  stop_data_log_thread(self);
  stop_watchdog_thread(self);
  return py::none();
}

py::object method_build_flags(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  glue::bind_arguments<0>(glue::Signature{"_buildNotifyDataFlag", {}, 0}, args, nargs, kwnames);
  rebuild_notify_flags(self);
  return py::none();
}

template <FeatureMaps Bit>
py::object feature_test(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  glue::bind_arguments<0>(kNoArguments, args, nargs, kwnames);
  return py::bool_(has_feature(self, static_cast<std::uint64_t>(Bit)));
}

#define SENSOR_FEATURE_TEST(name, bit) \
  glue::method<&feature_test<FeatureMaps::bit>>(name, name "($self)\n--\n\nWhether the feature map holds " #bit ".")

PyMethodDef kMethods[] = {
    glue::method<&method_clear>("clear", "clear($self)\n--\n\nDrops all decoding state; the configuration stays."),
    glue::method<&method_reset>("reset", "reset($self)\n--\n\nClears the subscription flags, then clear()."),
    glue::method<&method_has_init>("hasInit",
                                   "hasInit($self)\n--\n\nWhether the context holds a usable configuration."),
    glue::method<&method_get_chip_type>("getChipType", "getChipType($self)\n--\n\nThe sensor's BLEChipType."),
    glue::method<&method_close>("close", "close($self)\n--\n\nEnds the context's life and stops its threads."),
    glue::method<&method_build_flags>("_buildNotifyDataFlag",
                                      "_buildNotifyDataFlag($self)\n--\n\nRecomputes notifyDataFlag."),
    SENSOR_FEATURE_TEST("hasGEST", KRV_FEAT_GEST),
    SENSOR_FEATURE_TEST("hasEMG", KRV_FEAT_EMG),
    SENSOR_FEATURE_TEST("hasEEG", KRV_FEAT_EEG),
    SENSOR_FEATURE_TEST("hasECG", KRV_FEAT_ECG),
    SENSOR_FEATURE_TEST("hasImpedance", KRV_FEAT_IMPEDANCE),
    SENSOR_FEATURE_TEST("hasIMU", KRV_FEAT_IMU),
    SENSOR_FEATURE_TEST("hasBrth", KRV_FEAT_BRTH),
    SENSOR_FEATURE_TEST("hasMagAngle", KRV_FEAT_MAGANG),
    SENSOR_FEATURE_TEST("hasConcatBLE", KRV_FEAT_CONCAT_BLE),
    SENSOR_FEATURE_TEST("hasPPG", KRV_FEAT_PPG),
    SENSOR_FEATURE_TEST("hasEuler", KRV_FEAT_EULER),
    SENSOR_FEATURE_TEST("hasQuat", KRV_FEAT_QUAT),
    SENSOR_FEATURE_TEST("hasAcc", KRV_FEAT_ACC),
    SENSOR_FEATURE_TEST("hasGyro", KRV_FEAT_GYRO),
    glue::method<&method_process_data>("_process_data",
                                       "_process_data($self, buf, on_data_callback, on_error_callback=None)\n--\n\n"
                                       "Intake of a plain or concatenated stream, until the context closes."),
    glue::method<&method_process_universal_data>(
        "_processUniversalData",
        "_processUniversalData($self, buf, on_data_callback, on_error_callback=None)\n--\n\n"
        "Intake of a universal stream, until the context closes."),
    glue::method<&method_drain_parsed_one>(
        "_drain_parsed_one",
        "_drain_parsed_one($self, buf)\n--\n\nDelivers the oldest queued record; False when there was none."),
    glue::method<&method_send_lumet>(
        "sendLumet",
        "sendLumet($self, lumet, buf)\n--\n\nCuts the template's samples into records and queues them in buf."),
    SENSOR_CONFIGURATION_METHODS,
    SENSOR_STREAM_CONTROL_METHODS,
    SENSOR_WATCHDOG_METHODS,
    SENSOR_DATA_LOG_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

#undef SENSOR_FEATURE_TEST

PyMemberDef kMembers[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(ContextObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(context_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(context_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(context_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(context_clear_references)},
    {Py_tp_methods, kMethods},
    {Py_tp_members, kMembers},
    {Py_tp_getset, context_getset()},
    {Py_tp_doc, const_cast<char*>("OmbrelDataCtx(zentor, deviceMac, buf, on_reconnect_request=None)\n--\n\n"
                                  "The data context of one sensor: decoding state, intake and hand-off of records.")},
    {0, nullptr},
};

PyType_Spec kSpec = {"sensor.velmora.OmbrelDataCtx", sizeof(ContextObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE, kSlots};

}  // namespace

ContextState::ContextState() : log(sdklog::sink()), decoder(&log, &clock) {}

ContextObject& context_of(PyObject* self) { return *reinterpret_cast<ContextObject*>(self); }
ContextState& state_of(PyObject* self) { return **context_of(self).state; }
bool is_context(PyObject* object) { return PyObject_TypeCheck(object, g_context_type) != 0; }
PyTypeObject* context_type() { return g_context_type; }

py::object field(PyObject* self, const char* name) {
  PyObject* dict = context_of(self).dict;
  PyObject* value = dict != nullptr ? PyDict_GetItemString(dict, name) : nullptr;
  if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
  return py::reinterpret_borrow<py::object>(self).attr(name);  // a subclass's property, or the AttributeError
}

void set_field(PyObject* self, const char* name, py::handle value) {
  if (PyObject_SetAttrString(self, name, value.ptr()) < 0) throw py::error_already_set();
}

std::string mac_text(PyObject* self) { return py::str(field(self, "deviceMac")).cast<std::string>(); }

std::string error_text(py::error_already_set& failure) { return py::str(failure.value()).cast<std::string>(); }

bool sdk_terminated() { return g_mossun.get().attr("_terminated").cast<bool>(); }

void add_context_type(py::module_& module) {
  for (glue::Imported* imported : {&g_mossun, &g_chip_types, &g_threading}) imported->get();
  watch_notify_maps();
  drovik::drovik_api();
  pallox::pallox_api();
  g_context_type = reinterpret_cast<PyTypeObject*>(glue::add_type(module, kSpec, "OmbrelDataCtx").ptr());
}

}  // namespace sensor::velmora
