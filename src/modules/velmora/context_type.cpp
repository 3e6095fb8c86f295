// OmbrelDataCtx: construction, lifetime and the plain operations on its state
// (clear, reset, hasInit, close, the feature tests and the flag rebuild).
#include <array>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "modules/velmora/context.hpp"
#include "modules/velmora/decoding/config_commits.hpp"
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
#include "pyglue/declaration.hpp"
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

// Set once by add_context_type; until the module is imported it is null, so is_context and
// context_type are only usable after that.
PyTypeObject* g_context_type = nullptr;

// Taken at the module's import (add_context_type): a context is made, and the
// termination flag read, on any thread, also while the interpreter exits.
constinit glue::Imported g_mossun{"sensor.mossun"};
constinit glue::Name g_terminated{"_terminated"};
// BLEChipType supplies the Unknown chip type of a context made without a device object; threading
// supplies the two Event objects each context holds.
constinit glue::Imported g_chip_types{"sensor.brisel", "BLEChipType"};
constinit glue::Imported g_threading{"threading"};

// The constructor's four parameters; when on_reconnect_request is omitted its bound value is
// empty, and context_new stores None in its place.
constexpr glue::Constructor<4> kConstructor{
    "OmbrelDataCtx",
    {"zentor", "deviceMac", "buf", "on_reconnect_request=None"},
    "The data context of one sensor: decoding state, intake and hand-off of records."};

// The filter switches filter_map starts with, each set to "ON"; init_emg empties this map for an
// old-generation sensor.
constexpr std::string_view kFilterKeys[] = {"FILTER_50HZ", "FILTER_60HZ", "FILTER_HPF", "FILTER_LPF"};

// Builds a new dict on each call, mapping every key to "ON", so no two contexts share a notify_map
// or filter_map dict.
py::dict switches(std::span<const std::string_view> keys) {
  py::dict map;
  for (const std::string_view key : keys) map[py::str(key.data(), key.size())] = "ON";
  return map;
}

// Everything that can fail on the device or the imported modules runs before tp_alloc, then the
// instance dict is filled and the watchdog started last; the lambda runs through glue::guarded,
// which is given nullptr as the result for a failure.
PyObject* context_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto [zentor, device_mac, buf, on_reconnect] =
        glue::bind_arguments<4>(kConstructor.signature(), args, kwargs);
    // deviceMac must be an exact str; it is stored as is and also names the watchdog thread.
    const py::str mac = glue::exact_str(device_mac, "deviceMac");

    // Everything the device object answers comes before any thread exists.
    py::object chip_type;
    bool universal = false;
    // With no device object the chip type is BLEChipType.Unknown and the universal-stream flag
    // stays false; otherwise both are read from the device object.
    if (zentor.is_none()) {
      chip_type = g_chip_types.get().attr("Unknown");
    } else {
      chip_type = glue::call_method(zentor, "get_chip_type");
      universal = glue::truth(glue::get_attribute(zentor, "_is_universal_stream"));
    }
    // The new pool's reference is stolen; a null result means the call left a Python error set,
    // which is rethrown.
    py::object pool = py::reinterpret_steal<py::object>(pallox::pallox_api().new_pool(32, 1024, 32, 8192));
    if (!pool) throw py::error_already_set();
    const drovik::DrovikApi& drovik_api = drovik::drovik_api();
    py::list lumets;
    // One lumet per template slot; each is stolen into the list as soon as it exists, so a failure
    // part-way releases the ones already made.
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
    // owner holds the only reference: if any later step throws, dropping it runs context_dealloc,
    // which copes with state and commits still being null.
    py::object owner = py::reinterpret_steal<py::object>(self);
    ContextObject& context = context_of(self);
    // The state sits behind a heap-allocated shared_ptr that context_dealloc deletes; the watchdog
    // target is built from that shared_ptr.
    context.state = new std::shared_ptr<ContextState>(std::make_shared<ContextState>());
    context.commits = new ConfigCommits();
    // The instance dict that __dictoffset__ points at: set_field's attribute assignments land
    // here, and field reads it directly.
    context.dict = PyDict_New();
    if (context.dict == nullptr) throw py::error_already_set();
    ContextState& state = **context.state;

    // featureMap and notifyDataFlag start at 0, so hasInit answers False until configuration sets
    // both to nonzero values.
    set_feature_map(self, py::int_(0));
    set_notify_flags(self, py::int_(0));
    set_field(self, "zentor", zentor);
    set_field(self, "_chip_type", chip_type);
    set_field(self, "deviceMac", mac);
    set_field(self, "_device_info", py::none());
    set_initing(self, false);
    set_universal_stream(self, universal);
    set_raw_queue(self, buf);
    set_field(self, "_object_pool", pool);
    set_new_emg(self, false);
    set_field(self, "ppgModel", ppg_mode);
    set_field(self, "lumets", lumets);
    // Runs after the lumets list is stored, with the same list object the field holds.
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
    // Progress is marked before the watchdog thread exists, so its first check starts from
    // construction time.
    state.decoder.mark_progress();
    set_field(self, "_watchdog_stop_event", watchdog_stop);
    set_field(self, "_on_reconnect_request",
              on_reconnect ? py::reinterpret_borrow<py::object>(on_reconnect) : py::object(py::none()));

    // Last: the watchdog's first look must find every field in place.
    state.object = self;
    // A daemon thread, so it does not keep the interpreter alive at exit; its name is
    // "DataWatchdog-" followed by the MAC text.
    state.watchdog = glue::OwnedThread::start({.name = "DataWatchdog-" + mac.cast<std::string>(), .daemon = true},
                                              watchdog_target(*context.state));
    set_field(self, "_watchdog_thread", state.watchdog->thread_object());
    // The owning reference passes to the caller as tp_new's result.
    return owner.release().ptr();
  });
}

// tp_traverse: visits the instance dict, the linked lumets, the burst objects, the configuration
// commits and whatever the raw queue holds, returning the first nonzero answer of visit unchanged.
int context_traverse(PyObject* self, visitproc visit, void* arg) {
  ContextObject& context = context_of(self);
  Py_VISIT(context.dict);
  for (PyObject* lumet : context.linked) Py_VISIT(lumet);
  if (const int failed = visit_burst_objects(context.burst_objects, visit, arg)) return failed;
  if (context.commits != nullptr) {
    if (const int failed = visit_config_commits(*context.commits, visit, arg)) return failed;
  }
  if (context.state != nullptr && (*context.state)->raw_queue) {
    if (const int result = (*context.state)->raw_queue->visit_references([&](PyObject* held) -> int {
          Py_VISIT(held);
          return 0;
        })) {
      return result;
    }
  }
  // Instances of a heap type own a reference to their type, so it is visited here and released in
  // context_dealloc.
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// tp_clear: drops the same references that traverse visits, apart from the type; Py_CLEAR leaves
// each slot null, so a later traverse or dealloc skips it, while state and commits themselves stay
// allocated.
int context_clear_references(PyObject* self) {
  ContextObject& context = context_of(self);
  Py_CLEAR(context.dict);
  for (PyObject*& lumet : context.linked) Py_CLEAR(lumet);
  clear_burst_objects(context.burst_objects);
  if (context.commits != nullptr) clear_config_commits(*context.commits);
  if (context.state != nullptr) (*context.state)->raw_queue.reset();
  return 0;
}

void context_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracked first, so the collector never walks an object being torn down.
  PyObject_GC_UnTrack(self);
  ContextObject& context = context_of(self);
  // First the watchdog loses its way to the object: releasing the fields runs
  // Python code, which may let a tick waiting for the GIL run, and a tick that
  // still found the object would revive it and free it a second time.
  if (context.state != nullptr) {
    (*context.state)->object = nullptr;
    if (const auto& watchdog = (*context.state)->watchdog) watchdog->request_stop();
  }
  // Only after the watchdog has lost the object are the references released, then the state, the
  // commits, the memory and the type reference, in that order.
  context_clear_references(self);
  if (context.state != nullptr) {
    delete context.state;
    context.state = nullptr;
  }
  delete context.commits;
  context.commits = nullptr;
  type->tp_free(self);
  // The type reference is released after tp_free, since tp_free was read from it.
  Py_DECREF(type);
}

// --- plain operations ----------------------------------------------------------

py::object method_clear(PyObject* self, glue::Arguments<0>) {
  // The subscription flags survive clear; reset zeroes notifyDataFlag first, so hasInit answers
  // False afterwards.
  clear_context(self);
  return py::none();
}

py::object method_reset(PyObject* self, glue::Arguments<0>) {
  set_notify_flags(self, py::int_(0));
  clear_context(self);
  return py::none();
}

py::object method_get_chip_type(PyObject* self, glue::Arguments<0>) { return field(self, "_chip_type"); }

py::object method_close(PyObject* self, glue::Arguments<0>) {
  // The decoder's running flag is cleared before the intake is woken, so a woken intake finds it
  // false; the data-log and watchdog threads are stopped after that.
  state_of(self).decoder.running().store(false);
  state_of(self).intake_wake->fire();
  stop_data_log_thread(self);
  stop_watchdog_thread(self);
  return py::none();
}

py::object method_build_flags(PyObject* self, glue::Arguments<0>) {
  rebuild_notify_flags(self);
  return py::none();
}

// The feature tests: whether the feature map holds a feature.
struct FeatureTest {
  const char* name;
  FeatureMaps feature;
  const char* doc;
};

// Each row becomes one method through add_feature_tests; hasEMG, for example, answers has_feature
// with KRV_FEAT_EMG's value.
constexpr FeatureTest kFeatureTests[] = {
    {"hasGEST", FeatureMaps::KRV_FEAT_GEST, "Whether the feature map holds KRV_FEAT_GEST."},
    {"hasEMG", FeatureMaps::KRV_FEAT_EMG, "Whether the feature map holds KRV_FEAT_EMG."},
    {"hasEEG", FeatureMaps::KRV_FEAT_EEG, "Whether the feature map holds KRV_FEAT_EEG."},
    {"hasECG", FeatureMaps::KRV_FEAT_ECG, "Whether the feature map holds KRV_FEAT_ECG."},
    {"hasImpedance", FeatureMaps::KRV_FEAT_IMPEDANCE, "Whether the feature map holds KRV_FEAT_IMPEDANCE."},
    {"hasIMU", FeatureMaps::KRV_FEAT_IMU, "Whether the feature map holds KRV_FEAT_IMU."},
    {"hasBrth", FeatureMaps::KRV_FEAT_BRTH, "Whether the feature map holds KRV_FEAT_BRTH."},
    {"hasMagAngle", FeatureMaps::KRV_FEAT_MAGANG, "Whether the feature map holds KRV_FEAT_MAGANG."},
    {"hasConcatBLE", FeatureMaps::KRV_FEAT_CONCAT_BLE, "Whether the feature map holds KRV_FEAT_CONCAT_BLE."},
    {"hasPPG", FeatureMaps::KRV_FEAT_PPG, "Whether the feature map holds KRV_FEAT_PPG."},
    {"hasEuler", FeatureMaps::KRV_FEAT_EULER, "Whether the feature map holds KRV_FEAT_EULER."},
    {"hasQuat", FeatureMaps::KRV_FEAT_QUAT, "Whether the feature map holds KRV_FEAT_QUAT."},
    {"hasAcc", FeatureMaps::KRV_FEAT_ACC, "Whether the feature map holds KRV_FEAT_ACC."},
    {"hasGyro", FeatureMaps::KRV_FEAT_GYRO, "Whether the feature map holds KRV_FEAT_GYRO."},
};

// One function per row: Index selects the row at compile time, giving each method its own function
// pointer for declare_method.
template <std::size_t Index>
py::object feature_test(PyObject* self, glue::Arguments<0>) {
  return py::bool_(has_feature(self, static_cast<std::uint64_t>(kFeatureTests[Index].feature)));
}

// The fold pushes one method per row, in the table's order.
template <std::size_t... Index>
void add_feature_tests(std::vector<PyMethodDef>& table, std::index_sequence<Index...>) {
  (table.push_back(glue::declare_method<&feature_test<Index>>(kFeatureTests[Index].name, kFeatureTests[Index].doc)),
   ...);
}

// The type's method table, kept for the process: the type reads it as long as it exists.
PyMethodDef* method_table() {
  // Allocated and never freed: the type keeps the data() pointer, which stays valid because no
  // entry is added after the sentinel.
  auto* table = new std::vector<PyMethodDef>{
      glue::declare_method<&method_clear>("clear", "Drops all decoding state; the configuration stays."),
      glue::declare_method<&method_reset>("reset", "Clears the subscription flags, then clear()."),
      glue::declare_method<&method_has_init>("hasInit", "Whether the context holds a usable configuration."),
      glue::declare_method<&method_get_chip_type>("getChipType", "The sensor's BLEChipType."),
      glue::declare_method<&method_close>("close", "Ends the context's life and stops its threads."),
      glue::declare_method<&method_build_flags>("_buildNotifyDataFlag", "Recomputes notifyDataFlag."),
  };
  add_feature_tests(*table, std::make_index_sequence<std::size(kFeatureTests)>());
  add_intake_methods(*table);
  add_hand_off_methods(*table);
  add_send_lumet_methods(*table);
  add_init_sequence_methods(*table);
  add_configuration_step_methods(*table);
  add_replay_config_methods(*table);
  add_stream_control_methods(*table);
  add_watchdog_methods(*table);
  add_data_log_methods(*table);
  // CPython stops reading a method table at the entry whose name is null.
  table->push_back({nullptr, nullptr, 0, nullptr});
  return table->data();
}

// __dictoffset__ tells a heap type where its instance dict pointer sits, giving instances a
// __dict__ backed by context.dict.
PyMemberDef kMembers[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(ContextObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// method_table() and context_getset() run when this array is initialized, before add_context_type
// builds the type from it.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(context_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(context_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(context_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(context_clear_references)},
    {Py_tp_methods, method_table()},
    {Py_tp_members, kMembers},
    {Py_tp_getset, context_getset()},
    {Py_tp_doc, const_cast<char*>(kConstructor.type_doc())},
    {0, nullptr},
};

// HAVE_GC goes with the traverse and clear slots; BASETYPE allows Python subclasses, whose
// properties field falls back to.
PyType_Spec kSpec = {"sensor.velmora.OmbrelDataCtx", sizeof(ContextObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE, kSlots};

}  // namespace

// The decoder is handed the addresses of the state's own log and clock.
ContextState::ContextState() : log(sdklog::sink()), decoder(&log, &clock) {}

// Valid only for instances of this type or a subclass; state_of also requires a state that is
// already set and not yet deleted.
ContextObject& context_of(PyObject* self) { return *reinterpret_cast<ContextObject*>(self); }
ContextState& state_of(PyObject* self) { return **context_of(self).state; }

py::object method_has_init(PyObject* self, glue::Arguments<0>) {
  // True only when no initialisation is running and both featureMap and notifyDataFlag are truthy;
  // featureMap 0, for example, gives False.
  const bool ready = !initing(self) && glue::truth(feature_map(self)) && glue::truth(notify_flags(self));
  return py::bool_(ready);
}

bool is_context(PyObject* object) { return PyObject_TypeCheck(object, g_context_type) != 0; }
PyTypeObject* context_type() { return g_context_type; }

// Reads the instance dict directly, turning the borrowed item into an owned object; a name missing
// from the dict goes through full attribute lookup.
py::object field(PyObject* self, const char* name) {
  PyObject* dict = context_of(self).dict;
  PyObject* value = dict != nullptr ? PyDict_GetItemString(dict, name) : nullptr;
  if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
  return py::reinterpret_borrow<py::object>(self).attr(name);  // a subclass's property, or the AttributeError
}

// PyDict_GetItemWithError separates a failed lookup, which is raised, from an absent key, which
// falls back to attribute lookup.
py::object field(PyObject* self, glue::Name& name) {
  PyObject* dict = context_of(self).dict;
  PyObject* value = dict != nullptr ? PyDict_GetItemWithError(dict, name.get().ptr()) : nullptr;
  if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
  if (PyErr_Occurred() != nullptr) throw py::error_already_set();
  return glue::get_attribute(self, name.get());  // a subclass's property, or the AttributeError
}

// Goes through full attribute assignment, so a subclass's property or __setattr__ sees the value;
// a failure becomes a C++ exception.
void set_field(PyObject* self, const char* name, py::handle value) {
  if (PyObject_SetAttrString(self, name, value.ptr()) < 0) throw py::error_already_set();
}

// str() of whatever deviceMac holds, converted to UTF-8 text.
std::string mac_text(PyObject* self) { return py::str(field(self, "deviceMac")).cast<std::string>(); }

std::string error_text(py::error_already_set& failure) { return py::str(failure.value()).cast<std::string>(); }

// Reads the module attribute afresh on each call, so a change made after import is seen.
bool sdk_terminated() { return glue::get_attribute(g_mossun.get(), g_terminated).cast<bool>(); }

void add_context_type(py::module_& module) {
  // Every import, the notify_map watch and both APIs are taken once here, before any context
  // exists; the type is registered last.
  for (glue::Imported* imported : {&g_mossun, &g_chip_types, &g_threading}) imported->get();
  watch_notify_maps();
  drovik::drovik_api();
  pallox::pallox_api();
  g_context_type = reinterpret_cast<PyTypeObject*>(glue::add_type(module, kSpec, "OmbrelDataCtx").ptr());
}

}  // namespace sensor::velmora
