// The per-type configuration coroutines: each reads what it needs from the
// device object, builds its template whole, checks it against the decoder's
// bounds before anything is sent or stored, and replaces its slot in one
// assignment.
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modules/velmora/control/configuration.hpp"
#include "modules/velmora/context.hpp"
#include "modules/velmora/context_fields.hpp"
#include "core/data_context/data_templates.hpp"
#include "modules/velmora/control/data_config.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/guarded_step.hpp"
#include "pyglue/sdk_log.hpp"
#include "modules/velmora/control/subscription.hpp"
#include "modules/velmora/control/template_store.hpp"
#include "modules/zentor/zentor_api.hpp"

namespace sensor::velmora {

namespace {

namespace dc = core::data_context;
using core::decoding::FeatureMaps;

// Seconds awaited after set_function_switch, and only for a new-generation sensor.
constexpr double kFunctionSwitchPause = 0.5;  // the sensor applies the switch before it takes the EMG configuration

// Casts the feature enum to the integer that has_feature takes.
bool has(PyObject* self, FeatureMaps bit) { return has_feature(self, static_cast<unsigned long long>(bit)); }

// Writes "OFF" into the live notify_map dict in place; keys not named keep their values.
void switch_off(PyObject* self, std::initializer_list<const char*> keys) {
  py::object map = notify_map(self);
  for (const char* key : keys) map[key] = "OFF";
}

// The HZ_500 member of the device API's sampling-rate enum, written as the EMG configuration's fs.
py::object sampling_rate_500() {
  return py::reinterpret_borrow<py::object>(zentor::zentor_api().sampling_rate).attr("HZ_500");
}

// A new IMU configuration object on each call, filled by init_imu_steps before it is sent.
py::object new_imu_raw_data_config() { return glue::call(zentor::zentor_api().imu_raw_data_config); }

// Returns the awaitable from asyncio.sleep, for a coroutine to co_await.
py::object sleep_for(double seconds) { return glue::call(glue::import_module("asyncio").attr("sleep"), seconds); }

// Calls the named method of the zentor field and returns its result, which the configuration steps
// co_await.
py::object device_call(PyObject* self, const char* name) { return glue::call_method(field(self, "zentor"), name); }
template <typename Argument>
py::object device_call(PyObject* self, const char* name, Argument&& argument) {
  return glue::call_method(field(self, "zentor"), name, std::forward<Argument>(argument));
}

// A capability unpacked into exactly three values, as the host unpacks.
std::array<py::object, 3> three_values(py::handle value) {
  py::iterator items = py::iter(value);
  std::array<py::object, 3> out;
  std::size_t count = 0;
  for (; count < 3; ++count) {
    PyObject* item = PyIter_Next(items.ptr());
    if (item == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      glue::raise_error(PyExc_ValueError,
                        "not enough values to unpack (expected 3, got " + std::to_string(count) + ")");
    }
    out[count] = py::reinterpret_steal<py::object>(item);
  }
  // One more item is drawn only to detect extras, and released at once.
  PyObject* extra = PyIter_Next(items.ptr());
  if (extra != nullptr) {
    Py_DECREF(extra);
    glue::raise_error(PyExc_ValueError, "too many values to unpack (expected 3)");
  }
  // After the fourth draw returns null, an error the iterator set is still raised rather than
  // mistaken for exhaustion.
  if (PyErr_Occurred()) throw py::error_already_set();
  return out;
}

// Old-generation sensors are known by name; a name that cannot be tested counts as new.
bool new_emg_generation(PyObject* self) {
  // A DeviceName that is not a str raises TypeError inside the try, so it goes to log_or_rethrow
  // like any other failure: either it propagates, or the sensor counts as new.
  try {
    py::object name = field(self, "_device_info").attr("DeviceName");
    if (!PyUnicode_Check(name.ptr())) {
      glue::raise_error(PyExc_TypeError, std::string("device name is ") + Py_TYPE(name.ptr())->tp_name + ", not str");
    }
    return !dc::is_old_emg_name(name.cast<std::string>());
  } catch (py::error_already_set& failure) {
    glue::log_or_rethrow(failure, kTag, "Unexpected error");
    return true;
  }
}

// The template is built from the reported channel mask and batch length and checked before the
// device is written to, so a bad template sends nothing; the template, the generation and the
// switch changes are stored only after every device call succeeded; returns the EMG channel count.
glue::Coro init_emg(py::object self_object, std::int64_t package_count) {
  PyObject* self = self_object.ptr();
  py::object config = co_await device_call(self, "get_emg_raw_data_config");
  const dc::RawConfig reported{.channel_mask = mask_of(config.attr("channel_mask")),
                               .batch_len = integer_of(config.attr("batch_len"))};
  const bool new_generation = new_emg_generation(self);
  const LumetRecord emg =
      dc::emg_template(new_generation, reported, package_count, has(self, FeatureMaps::KRV_FEAT_CONCAT_BLE));
  check_template(emg, "EMG");  // before the device is told anything

  // The device is sent fixed constants whatever it reported; the template already reflects the
  // reported values.
  config.attr("resolution") = dc::kDeviceEmgResolution;
  config.attr("fs") = sampling_rate_500();
  config.attr("channel_mask") = dc::kDeviceEmgChannelMask;
  config.attr("batch_len") = dc::kDeviceEmgBatchLen;
  if (new_generation) {
    const bool emg_on = switch_on(self, "NTF_EMG");
    // The gesture part is on only while EMG is on: NTF_EMG "OFF" with NTF_GEST "ON" passes false
    // for both.
    const int function_switch = dc::emg_function_switch(emg_on, emg_on && switch_on(self, "NTF_GEST"));
    co_await device_call(self, "set_function_switch", function_switch);
    co_await sleep_for(kFunctionSwitchPause);
  }
  co_await device_call(self, "set_emg_raw_data_config", config);
  co_await device_call(self, "set_package_id", true);

  store_template(self, LumetType::DATA_TYPE_EMG, emg, "EMG");
  // Stored for init_gesture, which reads the generation instead of testing the device name again.
  set_new_emg(self, new_generation);
  // On a TAV sensor of the new generation, gesture and motion switches are turned off after the
  // EMG template is stored.
  if (new_generation && chip_is(self, "TAV")) {
    switch_off(self,
               {"NTF_GEST", "NTF_IMU", "NTF_ZENTOR_ACC", "NTF_ZENTOR_GYRO", "NTF_ZENTOR_QUAT", "NTF_ZENTOR_EULER"});
  }
  // An old-generation sensor ends with an empty filter_map.
  if (!new_generation) glue::call_method(field(self, "filter_map"), "clear");
  co_return py::int_(emg.channel_count);
}

// Reads EmgSampleRate and the generation initEMG stored, so it depends on initEMG having run; with
// no template it stores nothing and returns 0.
glue::Coro init_gesture(py::object self_object, std::int64_t) {
  PyObject* self = self_object.ptr();
  const double emg_rate = number_of(field(self, "_device_info").attr("EmgSampleRate"));
  const bool new_generation = new_emg(self);
  std::optional<LumetRecord> gesture = dc::gesture_template(emg_rate, new_generation);
  if (!gesture) co_return py::int_(0);
  check_template(*gesture, "gesture");
  // An old-generation sensor with EMG on loses its gesture switch, yet the gesture template is
  // still stored.
  if (!new_generation && switch_on(self, "NTF_EMG")) switch_off(self, {"NTF_GEST"});
  store_template(self, LumetType::DATA_TYPE_GEST, *gesture, "gesture");
  co_return py::int_(gesture->channel_count);
}

glue::Coro init_eeg(py::object self_object, std::int64_t package_count) {
  PyObject* self = self_object.ptr();
  py::object config = co_await device_call(self, "get_eeg_raw_data_config");
  py::object capability = co_await device_call(self, "get_eeg_raw_data_cap");
  // The channel count comes from the capability object, the rest from the raw configuration.
  const LumetRecord eeg =
      dc::eeg_template(raw_config_of(config), integer_of(capability.attr("channel_count")), package_count);
  store_template(self, LumetType::DATA_TYPE_EEG, eeg, "EEG");
  co_return py::int_(eeg.channel_count);
}

glue::Coro init_ecg(py::object self_object, std::int64_t package_count) {
  PyObject* self = self_object.ptr();
  py::object config = co_await device_call(self, "get_ecg_raw_data_config");
  const LumetRecord ecg = dc::ecg_template(raw_config_of(config), package_count);
  store_template(self, LumetType::DATA_TYPE_ECG, ecg, "ECG");
  co_return py::int_(ecg.channel_count);
}

glue::Coro init_brth(py::object self_object, std::int64_t) {
  PyObject* self = self_object.ptr();
  py::object config = co_await device_call(self, "get_brth_raw_data_config");
  const LumetRecord brth = dc::brth_template(raw_config_of(config));
  store_template(self, LumetType::DATA_TYPE_BRTH, brth, "breathing");
  co_return py::int_(brth.channel_count);
}

glue::Coro init_impedance(py::object self_object, std::int64_t) {
  PyObject* self = self_object.ptr();
  // Built from the EEG, ECG and EMG templates already stored, so it runs after those steps; no
  // template means nothing is stored and 0 is returned.
  const std::optional<LumetRecord> impedance =
      dc::impedance_template(template_at(self, LumetType::DATA_TYPE_EEG), template_at(self, LumetType::DATA_TYPE_ECG),
                             template_at(self, LumetType::DATA_TYPE_EMG));
  if (!impedance) co_return py::int_(0);
  store_template(self, LumetType::DATA_TYPE_IMPEDANCE, *impedance, "impedance");
  co_return py::int_(impedance->channel_count);
}

glue::Coro init_ppg(py::object self_object, std::int64_t package_count) {
  PyObject* self = self_object.ptr();
  py::object config = co_await device_call(self, "get_ppg_raw_data_config");
  // mode, period and fs are set before the configuration is sent; the templates then read these
  // same values back, with batch_len as the device gave it.
  config.attr("mode") = field(self, "ppgModel");
  config.attr("period") = dc::kPpgPeriod;
  config.attr("fs") = dc::kPpgFs;
  co_await device_call(self, "set_ppg_raw_data_config", config);
  const LumetRecord ppg =
      dc::ppg_template(number_of(config.attr("fs")), integer_of(config.attr("batch_len")), package_count);
  const LumetRecord spo2 = dc::spo2_template(number_of(config.attr("period")));
  check_template(ppg, "PPG");
  check_template(spo2, "SpO2");
  store_template(self, LumetType::DATA_TYPE_PPG, ppg, "PPG");
  store_template(self, LumetType::DATA_TYPE_SPO2, spo2, "SpO2");
  // Returns the SpO2 template's channel count, not PPG's.
  co_return py::int_(spo2.channel_count);
}

// The decoder reads isContainQAT6 to size IMU packages, so it changes once,
// to its final value, however initIMU ends.
glue::Coro init_imu_steps(py::object self_object, bool& quaternions) {
  PyObject* self = self_object.ptr();
  sdklog::debug(kTag, "initIMU(...)");
  // TAV chips batch two IMU samples per package, all others one.
  const std::int64_t batch = chip_is(self, "TAV") ? 2 : 1;
  if (!has(self, FeatureMaps::KRV_FEAT_IMU)) {
    sdklog::warning(kTag, "IMU not supported");
    co_return py::int_(-1);
  }
  // Unpacked as channel mask, sample rate and a third value that is not used.
  const std::array<py::object, 3> capability = three_values(co_await device_call(self, "get_imu_cap_data_config"));
  const py::object& channel_mask = capability[0];
  // True only when the mask holds every bit of the quaternion constant, tested with Python's & and
  // ==.
  quaternions = (channel_mask & py::int_(dc::kImuQuaternionBit)).equal(py::int_(dc::kImuQuaternionBit));
  py::object sent = new_imu_raw_data_config();
  // The capability's channel mask is written into the sent configuration's channel_count.
  sent.attr("channel_count") = channel_mask;
  sent.attr("fs") = capability[1];
  sent.attr("batch_len") = batch;
  co_await device_call(self, "set_imu_raw_data_config", sent);
  py::object config = co_await device_call(self, "get_imu_raw_data_config");
  if (config.is_none()) co_return py::int_(-1);

  // The templates use the configuration read back after the write, not the values sent.
  const dc::ImuConfig imu{.fs = number_of(config.attr("fs")),
                          .batch_len = integer_of(config.attr("batch_len")),
                          .acc_k = number_of(config.attr("accK")),
                          .gyro_k = number_of(config.attr("gyroK"))};
  const LumetRecord acc = dc::imu_acc_template(imu, batch);
  const LumetRecord gyro = dc::imu_gyro_template(imu, batch);
  const LumetRecord quaternion = dc::imu_quaternion_template(imu, batch);
  const LumetRecord euler = dc::imu_euler_template(imu, batch);
  // All four templates are checked before any is stored, so a failure stores none, including the
  // quaternion and Euler ones stored only when quaternions is true.
  for (const LumetRecord* record : {&acc, &gyro, &quaternion, &euler}) check_template(*record, "IMU");
  const py::int_ channel_count(integer_of(config.attr("channel_count")));
  store_template(self, LumetType::DATA_TYPE_ACC, acc, "IMU");
  store_template(self, LumetType::DATA_TYPE_GYRO, gyro, "IMU");
  if (quaternions) {
    store_template(self, LumetType::DATA_TYPE_QUATERNION, quaternion, "IMU");
    store_template(self, LumetType::DATA_TYPE_EULER, euler, "IMU");
  }
  // A TAV chip with EEG and without PPG keeps notifyDataFlag unchanged; all others gain DNF_IMU
  // through Python's |.
  const bool skip_imu_flag =
      chip_is(self, "TAV") && has(self, FeatureMaps::KRV_FEAT_EEG) && !has(self, FeatureMaps::KRV_FEAT_PPG);
  if (!skip_imu_flag) {
    set_notify_flags(self, notify_flags(self) | data_subscription().attr("DNF_IMU"));
  }
  py::object info = field(self, "_device_info");
  // Channel counts and rates are written to the device info only when it exists; the quaternion
  // and Euler entries only when quaternions is true.
  if (!info.is_none()) {
    info.attr("AccChannelCount") = 3;
    info.attr("GyroChannelCount") = 3;
    info.attr("AccSampleRate") = config.attr("fs");
    info.attr("GyroSampleRate") = config.attr("fs");
    if (quaternions) {
      info.attr("QuatChannelCount") = 4;
      info.attr("EulerChannelCount") = 3;
      info.attr("QuatSampleRate") = config.attr("fs");
      info.attr("EulerSampleRate") = config.attr("fs");
    }
  }
  // Returns the device-reported channel_count, not the mask sent.
  co_return channel_count;
}

// Sets isContainQAT6 exactly once, on the path that returns and on the path that throws, with the
// value init_imu_steps had reached.
glue::Coro init_imu(py::object self_object, std::int64_t) {
  bool quaternions = false;
  py::object result;
  try {
    result = co_await init_imu_steps(self_object, quaternions);
  } catch (...) {
    set_contains_qat6(self_object.ptr(), quaternions);
    throw;
  }
  set_contains_qat6(self_object.ptr(), quaternions);
  co_return result;
}

// The fixed 40 Hz templates: no device call, no suspension.
template <LumetRecord (*Build)(), LumetType Slot>
glue::Coro init_fixed(py::object self_object, std::int64_t) {
  const LumetRecord record = Build();
  store_template(self_object.ptr(), Slot, record, "motion");
  co_return py::int_(record.channel_count);
}

}  // namespace

// Imports sensor.brisel on each call and compares _chip_type with the named member by Python
// equality.
bool chip_is(PyObject* self, const char* member) {
  const py::object chip_types = glue::import_module("sensor.brisel").attr("BLEChipType");
  return field(self, "_chip_type").equal(chip_types.attr(member));
}

// Maps a step to its coroutine, handing over the owning reference; a value outside the listed
// steps runs the magnetic-angle step.
glue::Coro configure_step(ConfigurationStep step, py::object self, std::int64_t package_count) {
  switch (step) {
    case ConfigurationStep::EMG: return init_emg(std::move(self), package_count);
    case ConfigurationStep::Gesture: return init_gesture(std::move(self), package_count);
    case ConfigurationStep::EEG: return init_eeg(std::move(self), package_count);
    case ConfigurationStep::ECG: return init_ecg(std::move(self), package_count);
    case ConfigurationStep::Impedance: return init_impedance(std::move(self), package_count);
    case ConfigurationStep::Brth: return init_brth(std::move(self), package_count);
    case ConfigurationStep::IMU: return init_imu(std::move(self), package_count);
    case ConfigurationStep::Euler:
      return init_fixed<&dc::euler_template, LumetType::DATA_TYPE_EULER>(std::move(self), package_count);
    case ConfigurationStep::ZentorQuat:
      return init_fixed<&dc::zentor_quat_template, LumetType::DATA_TYPE_ZENTOR_QUAT>(std::move(self), package_count);
    case ConfigurationStep::ZentorAcc:
      return init_fixed<&dc::zentor_acc_template, LumetType::DATA_TYPE_ACC>(std::move(self), package_count);
    case ConfigurationStep::ZentorGyro:
      return init_fixed<&dc::zentor_gyro_template, LumetType::DATA_TYPE_GYRO>(std::move(self), package_count);
    case ConfigurationStep::PPG: return init_ppg(std::move(self), package_count);
    case ConfigurationStep::MagAngle:
      return init_fixed<&dc::mag_angle_template, LumetType::DATA_TYPE_MAG_ANGLE>(std::move(self), package_count);
  }
  return init_fixed<&dc::mag_angle_template, LumetType::DATA_TYPE_MAG_ANGLE>(std::move(self), package_count);
}

namespace {

// The methods that run one step alone, as init would.
struct StepMethod {
  ConfigurationStep step;
  const char* name;
  const char* doc;
};

// Each row becomes one method taking packageCount, added in the table's order.
constexpr StepMethod kStepMethods[] = {
    {ConfigurationStep::EMG, "initEMG", "Builds the EMG template and configures the device."},
    {ConfigurationStep::Gesture, "initGesture", "Builds the gesture template."},
    {ConfigurationStep::EEG, "initEEG", "Builds the EEG template."},
    {ConfigurationStep::ECG, "initECG", "Builds the ECG template."},
    {ConfigurationStep::Brth, "initBrth", "Builds the breathing template."},
    {ConfigurationStep::Impedance, "initImpedance", "Builds the impedance template."},
    {ConfigurationStep::PPG, "initPPG", "Configures PPG; builds the PPG and SpO2 templates."},
    {ConfigurationStep::IMU, "initIMU", "Negotiates the IMU output; builds its templates."},
    {ConfigurationStep::Euler, "initEuler", "Builds the 40 Hz Euler template."},
    {ConfigurationStep::ZentorQuat, "initZentorQuat", "Builds the 40 Hz quaternion template."},
    {ConfigurationStep::ZentorAcc, "initZentorAcc", "Builds the 40 Hz acceleration template."},
    {ConfigurationStep::ZentorGyro, "initZentorGyro", "Builds the 40 Hz gyroscope template."},
    {ConfigurationStep::MagAngle, "initMagAngle", "Builds the magnetic-angle template."},
};

template <std::size_t Index>
py::object step_method(PyObject* self, glue::Arguments<1> arguments) {
  constexpr StepMethod method = kStepMethods[Index];
  const auto [package_count] = arguments;
  const std::int64_t count = glue::host_int64(package_count, "packageCount");
  return configure_step(method.step, py::reinterpret_borrow<py::object>(self), count)
      .named(std::string("OmbrelDataCtx.") + method.name)
      .to_python();
}

template <std::size_t... Index>
void add_step_methods(std::vector<PyMethodDef>& table, std::index_sequence<Index...>) {
  (table.push_back(
       glue::declare_method<&step_method<Index>>(kStepMethods[Index].name, {"packageCount"}, kStepMethods[Index].doc)),
   ...);
}

}  // namespace

void add_configuration_step_methods(std::vector<PyMethodDef>& table) {
  add_step_methods(table, std::make_index_sequence<std::size(kStepMethods)>());
}

}  // namespace sensor::velmora
