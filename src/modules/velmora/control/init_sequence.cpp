// init: device information, feature map, every offered type's template, the
// subscription, and the replay configuration handed to the device object.
#include <array>
#include <exception>
#include <optional>
#include <string>

#include "modules/velmora/control/configuration.hpp"
#include "modules/velmora/context.hpp"
#include "modules/velmora/context_fields.hpp"
#include "modules/velmora/control/data_config.hpp"
#include "modules/velmora/control/init_rollback.hpp"
#include "modules/velmora/decoding/config_commits.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/guarded_step.hpp"
#include "pyglue/sdk_log.hpp"
#include "modules/velmora/control/subscription.hpp"
#include "modules/velmora/control/template_store.hpp"

namespace sensor::velmora {

namespace {

using core::decoding::FeatureMaps;

// Notify-map keys that init_steps sets to "OFF" when the chip is not RFSTAR, before any type is
// configured.
constexpr const char* kMotionSwitches[] = {"NTF_IMU", "NTF_ZENTOR_ACC", "NTF_ZENTOR_GYRO", "NTF_ZENTOR_QUAT",
                                           "NTF_ZENTOR_EULER"};

// One row of init: the feature that offers the type, its step, and the
// DeviceInfo fields the step's result and its template's rate go to.
struct InitRow {
  // The feature-map bit that must be set for the row's step to run.
  FeatureMaps feature;
  ConfigurationStep step;
  const char* channel_field;  // nullptr: the result is not kept
  // nullptr means the default branch of write_row_fields writes no rate.
  const char* rate_field;
  LumetType rate_slot;
};

// init_steps walks these rows in order, so a later row overwrites fields an earlier one wrote.
// With both features offered, the IMU row sets AccChannelCount to 3 and the ZentorAcc row then
// replaces it with its step's result. The Impedance row follows EMG, EEG and ECG, whose channel
// counts are already on the DeviceInfo when its step runs.
constexpr InitRow kRows[] = {
    {FeatureMaps::KRV_FEAT_EMG, ConfigurationStep::EMG, "EmgChannelCount", "EmgSampleRate", LumetType::DATA_TYPE_EMG},
    {FeatureMaps::KRV_FEAT_GEST, ConfigurationStep::Gesture, nullptr, nullptr, LumetType::DATA_TYPE_GEST},
    {FeatureMaps::KRV_FEAT_EEG, ConfigurationStep::EEG, "EegChannelCount", "EegSampleRate", LumetType::DATA_TYPE_EEG},
    {FeatureMaps::KRV_FEAT_ECG, ConfigurationStep::ECG, "EcgChannelCount", "EcgSampleRate", LumetType::DATA_TYPE_ECG},
    // The impedance rate the sensor reports is always one per second.
    {FeatureMaps::KRV_FEAT_IMPEDANCE, ConfigurationStep::Impedance, "ImpeChannelCount", nullptr,
     LumetType::DATA_TYPE_IMPEDANCE},
    {FeatureMaps::KRV_FEAT_BRTH, ConfigurationStep::Brth, "BrthChannelCount", "BrthSampleRate",
     LumetType::DATA_TYPE_BRTH},
    {FeatureMaps::KRV_FEAT_IMU, ConfigurationStep::IMU, nullptr, nullptr, LumetType::DATA_TYPE_ACC},
    {FeatureMaps::KRV_FEAT_EULER, ConfigurationStep::Euler, "EulerChannelCount", "EulerSampleRate",
     LumetType::DATA_TYPE_EULER},
    {FeatureMaps::KRV_FEAT_QUAT, ConfigurationStep::ZentorQuat, "QuatChannelCount", "QuatSampleRate",
     LumetType::DATA_TYPE_ZENTOR_QUAT},
    {FeatureMaps::KRV_FEAT_ACC, ConfigurationStep::ZentorAcc, "AccChannelCount", "AccSampleRate",
     LumetType::DATA_TYPE_ACC},
    {FeatureMaps::KRV_FEAT_GYRO, ConfigurationStep::ZentorGyro, "GyroChannelCount", "GyroSampleRate",
     LumetType::DATA_TYPE_GYRO},
    {FeatureMaps::KRV_FEAT_PPG, ConfigurationStep::PPG, "PpgChannelCount", nullptr, LumetType::DATA_TYPE_PPG},
    {FeatureMaps::KRV_FEAT_MAGANG, ConfigurationStep::MagAngle, "MagAngleChannelCount", "MagAngleSampleRate",
     LumetType::DATA_TYPE_MAG_ANGLE},
};

// The context's device object, read afresh on each call.
py::object device(PyObject* self) { return field(self, "zentor"); }

// Builds a new DeviceInfo from the names the device reports, awaiting each read in turn; it does
// not store it, init_steps does.
glue::Coro fetch_device_info(py::object self_object) {
  PyObject* self = self_object.ptr();
  py::object info = glue::call(glue::import_module("sensor.brisel").attr("DeviceInfo"));
  // Linux does not report the negotiated MTU to the client.
  const py::object system = glue::call(glue::import_module("platform").attr("system"));
  // On Linux, MTUSize stays at the DeviceInfo's default.
  if (!system.equal(py::str("Linux"))) info.attr("MTUSize") = device(self).attr("client").attr("mtu_size");
  info.attr("DeviceName") = co_await glue::call_method(device(self), "get_device_name");
  info.attr("ModelName") = co_await glue::call_method(device(self), "get_model_number");
  info.attr("HardwareVersion") = co_await glue::call_method(device(self), "get_hardware_revision");
  info.attr("FirmwareVersion") = co_await glue::call_method(device(self), "get_firmware_revision");
  co_return info;
}

// Has two modes. With get_feature it reads the feature map from the device and stores it on the
// context; without it, it sends the context's current notify flags as the subscription. Either way
// it returns the value used, as a plain int.
glue::Coro init_data_transfer(py::object self_object, bool get_feature) {
  PyObject* self = self_object.ptr();
  if (get_feature) {
    py::object feature_map = co_await glue::call_method(device(self), "get_feature_map");
    set_feature_map(self, feature_map);
    co_return plain_int(feature_map);
  }
  py::object flags = notify_flags(self);
  co_await glue::call_method(device(self), "set_subscription", flags);
  co_return plain_int(flags);
}

bool offers(PyObject* self, FeatureMaps feature) { return has_feature(self, static_cast<unsigned long long>(feature)); }

// Copies a step's result and the rates of the templates just built into the context's DeviceInfo.
// Impedance, IMU and PPG have fixed rules; every other row uses its channel_field and rate_field,
// either of which may be nullptr.
void write_row_fields(PyObject* self, const InitRow& row, const py::object& result) {
  py::object info = field(self, "_device_info");
  const auto rate = [&](LumetType slot) { return template_rate(self, slot); };
  switch (row.step) {
    case ConfigurationStep::Impedance:
      info.attr("ImpeChannelCount") = result;
      info.attr("ImpeSampleRate") = 1;
      return;
    // IMU ignores its step's result: accelerometer and gyroscope always get three channels, and
    // the quaternion and Euler fields are filled only when the context holds contains_qat6.
    case ConfigurationStep::IMU:
      info.attr("AccChannelCount") = 3;
      info.attr("GyroChannelCount") = 3;
      info.attr("AccSampleRate") = rate(LumetType::DATA_TYPE_ACC);
      info.attr("GyroSampleRate") = rate(LumetType::DATA_TYPE_GYRO);
      if (contains_qat6(self)) {
        info.attr("QuatChannelCount") = 4;
        info.attr("EulerChannelCount") = 3;
        info.attr("QuatSampleRate") = rate(LumetType::DATA_TYPE_QUATERNION);
        info.attr("EulerSampleRate") = rate(LumetType::DATA_TYPE_EULER);
      }
      return;
    case ConfigurationStep::PPG: {
      info.attr("PpgChannelCount") = result;
      info.attr("Spo2ChannelCount") = 2;
      // ppgModel 0 takes PpgSampleRate from the SPO2 template and leaves Spo2SampleRate unset; any
      // other model takes each rate from its own template.
      const bool spo2_and_hr = py::int_(field(self, "ppgModel")).equal(py::int_(0));
      if (spo2_and_hr) {
        info.attr("PpgSampleRate") = rate(LumetType::DATA_TYPE_SPO2);
      } else {
        info.attr("PpgSampleRate") = rate(LumetType::DATA_TYPE_PPG);
        info.attr("Spo2SampleRate") = rate(LumetType::DATA_TYPE_SPO2);
      }
      return;
    }
    default:
      if (row.channel_field != nullptr) info.attr(row.channel_field) = result;
      if (row.rate_field != nullptr) info.attr(row.rate_field) = rate(row.rate_slot);
  }
}

// Runs init's steps in a fixed order: device information, feature map, motion switches, concat
// flag, each offered row, then the subscription. Any exception leaves the context part-way and is
// handled by run_init.
glue::Coro init_steps(py::object self_object, std::int64_t package_count) {
  PyObject* self = self_object.ptr();
  py::object info = co_await fetch_device_info(self_object);
  // Stored before the rows run, because write_row_fields reads _device_info from the context and
  // writes into this object.
  set_field(self, "_device_info", info);
  co_await init_data_transfer(self_object, true);
  // Chips other than RFSTAR start with every motion notify switch off; the rows and
  // rebuild_notify_flags run after this.
  if (!chip_is(self, "RFSTAR")) {
    py::object map = notify_map(self);
    for (const char* key : kMotionSwitches) map[key] = "OFF";
  }
  if (offers(self, FeatureMaps::KRV_FEAT_CONCAT_BLE)) {
    // Adds the DNF_CONCAT_BLE bit to the flags already held.
    set_notify_flags(self, notify_flags(self) | data_subscription().attr("DNF_CONCAT_BLE"));
  }
  for (const InitRow& row : kRows) {
    if (!offers(self, row.feature)) continue;
    py::object result = co_await configure_step(row.step, self_object, package_count);
    write_row_fields(self, row, result);
  }
  // Called once every offered row has run, before the subscription below is sent.
  rebuild_notify_flags(self);
  // A universal-stream context gets no subscription write from init.
  if (!universal_stream(self)) co_await init_data_transfer(self_object, false);
  co_return py::none();
}

// Reads _device_info as it is when init fails: the new DeviceInfo if fetch_device_info finished,
// otherwise the earlier one, or "Unknown" when that is None.
std::string device_name_or_unknown(PyObject* self) {
  py::object info = field(self, "_device_info");
  if (info.is_none()) return "Unknown";
  return py::str(info.attr("DeviceName")).cast<std::string>();
}

// Sends dump_replay_config's map to the device's write_bin_config. A missing device skips this,
// and a Python error from either call is logged, not raised, so it cannot fail an init that has
// succeeded.
void hand_replay_config_to_device(PyObject* self) {
  py::object zentor = device(self);
  if (zentor.is_none()) return;
  glue::run_or_handle([&] { glue::call_method(zentor, "write_bin_config", dump_replay_config(self)); },
                      [&](py::error_already_set& failure) {
                        sdklog::exception(kTag, "Write bin replay config failed: " + error_text(failure));
                      });
}

// Init's end: the decoder takes what init configured, after the notifications queued now, which the recording
// holds before the CONFIG record written just before this (no suspension between). After a failed init that is the
// configuration it began with, put back: the decoder changes nothing, and the recording needs no record.
void take_configuration(PyObject* self) {
  glue::run_or_handle([&] { commit_config(self); },
                      [&](py::error_already_set& failure) {
                        sdklog::exception(kTag, "Committing the configuration failed: " + error_text(failure));
                      });
  end_config_staging(self);
}

// Restores the snapshot; an error while doing so is only logged, so the init's own error is the
// one rethrown.
void put_back(PyObject* self, const InitRollback& before) {
  glue::run_or_handle([&] { before.restore(self); },
                      [&](py::error_already_set& failure) {
                        sdklog::exception(kTag, "Putting back the configuration failed: " + error_text(failure));
                      });
}

// Returns False without touching anything when an init is already running, and True on success.
// Otherwise it raises, after putting the context back.
glue::Coro run_init(py::object self_object, std::int64_t package_count) {
  PyObject* self = self_object.ptr();
  // Test and set with no suspension between: a second init on the loop sees the flag.
  if (initing(self)) co_return py::bool_(false);
  // The snapshot is taken before the flag is set and before staging, so restore brings back
  // exactly the fields as they were before init.
  const InitRollback before(self);
  set_initing(self, true);
  try {
    begin_config_staging(self);
    std::optional<std::string> failure;
    py::object cause;  // the step's own failure, which the init's names as its cause
    try {
      co_await init_steps(self_object, package_count);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) throw;  // a cancellation reaches the caller as it is
      // Example: a step raising ValueError on a device named S1 gives a RuntimeError reading "Init
      // S1 fail: " plus the error text, chained from that ValueError.
      failure = "Init " + device_name_or_unknown(self) + " fail: " + error_text(error);
      cause = error.value();
    } catch (const std::exception& error) {
      // A C++ exception carries no Python object, so this failure is raised without a cause.
      failure = "Init " + device_name_or_unknown(self) + " fail: " + error.what();
    }
    // Both raises happen inside the outer try, so the catch below puts the context back before the
    // RuntimeError leaves.
    if (failure && cause) glue::raise_error_from(PyExc_RuntimeError, *failure, cause);
    if (failure) glue::raise_error(PyExc_RuntimeError, *failure);
    hand_replay_config_to_device(self);
  } catch (...) {
    // The order matters. The snapshot is restored first, so take_configuration commits the
    // configuration from before init and closes the staging begun above. initing is cleared last,
    // and the original exception, a cancellation included, is rethrown.
    put_back(self, before);
    take_configuration(self);
    set_initing(self, false);
    throw;
  }
  take_configuration(self);
  set_initing(self, false);
  co_return py::bool_(true);
}

py::object method_init(PyObject* self, glue::Arguments<1> arguments) {
  const auto [package_count] = arguments;
  // Converted before the coroutine is built, so an unusable packageCount fails at the call itself.
  const std::int64_t count = glue::host_int64(package_count, "packageCount");
  return run_init(py::reinterpret_borrow<py::object>(self), count).named("OmbrelDataCtx.init").to_python();
}

py::object method_fetch_device_info(PyObject* self, glue::Arguments<0>) {
  return fetch_device_info(py::reinterpret_borrow<py::object>(self)).named("OmbrelDataCtx.fetchDeviceInfo").to_python();
}

py::object method_init_data_transfer(PyObject* self, glue::Arguments<1> arguments) {
  const auto [is_get_feature] = arguments;
  return init_data_transfer(py::reinterpret_borrow<py::object>(self), glue::truth(is_get_feature))
      .named("OmbrelDataCtx.initDataTransfer")
      .to_python();
}

}  // namespace

// Adds init, fetchDeviceInfo and initDataTransfer to the context's method table.
void add_init_sequence_methods(std::vector<PyMethodDef>& table) {
  table.push_back(glue::declare_method<&method_init>(
      "init", {"packageCount"},
      "Configures the connected sensor; False while an init runs. One that fails puts back what it changed."));
  table.push_back(glue::declare_method<&method_fetch_device_info>("fetchDeviceInfo",
                                                                  "A new DeviceInfo with the MTU and the name texts."));
  table.push_back(glue::declare_method<&method_init_data_transfer>(
      "initDataTransfer", {"isGetFeature"}, "Reads the feature map, or sends the subscription."));
}

}  // namespace sensor::velmora
