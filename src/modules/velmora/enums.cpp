#include "modules/velmora/enums.hpp"

#include <pybind11/native_enum.h>

#include "modules/velmora/context.hpp"
#include "core/decoding/decoder_model.hpp"

namespace sensor::velmora {

namespace py = pybind11;

namespace {

PyObject* g_ppg_modes = nullptr;  // kept for the process's life

}  // namespace

py::handle ppg_data_modes() { return g_ppg_modes; }

void add_enums(py::module_& module) {
  using namespace core::decoding;
  module.attr("_TAG") = kTag;
  module.attr("QUAT_SCALE") = QUAT_SCALE;
  module.attr("_MAX_CONCAT_BUFFER_SIZE") = MAX_CONCAT_BUFFER_SIZE;
  module.attr("_DATA_LOG_QUEUE_MAXSIZE") = DATA_LOG_QUEUE_MAXSIZE;
  module.attr("_MAX_ALLOWED_PACKAGE_INDEX_DELTA") = MAX_ALLOWED_PACKAGE_INDEX_DELTA;
  module.attr("_SMALL_JUMP_MAX") = SMALL_JUMP_MAX;
  module.attr("_PENDING_PACKAGE_MAX") = PENDING_PACKAGE_MAX;

  py::native_enum<LumetType>(module, "LumetType", "enum.IntEnum", "Slots of a context's template records.")
      .value("DATA_TYPE_EEG", LumetType::DATA_TYPE_EEG)
      .value("DATA_TYPE_ECG", LumetType::DATA_TYPE_ECG)
      .value("DATA_TYPE_ACC", LumetType::DATA_TYPE_ACC)
      .value("DATA_TYPE_GYRO", LumetType::DATA_TYPE_GYRO)
      .value("DATA_TYPE_BRTH", LumetType::DATA_TYPE_BRTH)
      .value("DATA_TYPE_EMG", LumetType::DATA_TYPE_EMG)
      .value("DATA_TYPE_MAG_ANGLE", LumetType::DATA_TYPE_MAG_ANGLE)
      .value("DATA_TYPE_QUATERNION", LumetType::DATA_TYPE_QUATERNION)
      .value("DATA_TYPE_PPG", LumetType::DATA_TYPE_PPG)
      .value("DATA_TYPE_SPO2", LumetType::DATA_TYPE_SPO2)
      .value("DATA_TYPE_EULER", LumetType::DATA_TYPE_EULER)
      .value("DATA_TYPE_ZENTOR_QUAT", LumetType::DATA_TYPE_ZENTOR_QUAT)
      .value("DATA_TYPE_IMPEDANCE", LumetType::DATA_TYPE_IMPEDANCE)
      .value("DATA_TYPE_GEST", LumetType::DATA_TYPE_GEST)
      .value("DATA_TYPE_COUNT", LumetType::DATA_TYPE_COUNT)
      .finalize();

  // A plain Enum: its members compare through .value.
  py::native_enum<FeatureMaps>(module, "FeatureMaps", "enum.Enum", "Bits of a device's feature map.")
      .value("KRV_FEAT_GEST", FeatureMaps::KRV_FEAT_GEST)
      .value("KRV_FEAT_EMG", FeatureMaps::KRV_FEAT_EMG)
      .value("KRV_FEAT_MAGANG", FeatureMaps::KRV_FEAT_MAGANG)
      .value("KRV_FEAT_EEG", FeatureMaps::KRV_FEAT_EEG)
      .value("KRV_FEAT_ECG", FeatureMaps::KRV_FEAT_ECG)
      .value("KRV_FEAT_IMPEDANCE", FeatureMaps::KRV_FEAT_IMPEDANCE)
      .value("KRV_FEAT_IMU", FeatureMaps::KRV_FEAT_IMU)
      .value("KRV_FEAT_ADS", FeatureMaps::KRV_FEAT_ADS)
      .value("KRV_FEAT_BRTH", FeatureMaps::KRV_FEAT_BRTH)
      .value("KRV_FEAT_CONCAT_BLE", FeatureMaps::KRV_FEAT_CONCAT_BLE)
      .value("KRV_FEAT_PPG", FeatureMaps::KRV_FEAT_PPG)
      .value("KRV_FEAT_EULER", FeatureMaps::KRV_FEAT_EULER)
      .value("KRV_FEAT_QUAT", FeatureMaps::KRV_FEAT_QUAT)
      .value("KRV_FEAT_ACC", FeatureMaps::KRV_FEAT_ACC)
      .value("KRV_FEAT_GYRO", FeatureMaps::KRV_FEAT_GYRO)
      .finalize();

  py::native_enum<PPGDataMode>(module, "PPGDataMode", "enum.IntEnum", "PPG data mode of a device.")
      .value("SPO2_AND_HR", PPGDataMode::SPO2_AND_HR)
      .value("PPG_RAW", PPGDataMode::PPG_RAW)
      .value("PPG_AND_SPO2", PPGDataMode::PPG_AND_SPO2)
      .finalize();
  g_ppg_modes = py::object(module.attr("PPGDataMode")).release().ptr();

  py::native_enum<ReadSamplesResult>(module, "ReadSamplesResult", "enum.IntEnum", "Results of the package check.")
      .value("OK", ReadSamplesResult::OK)
      .value("Repeated", ReadSamplesResult::Repeated)
      .value("Error", ReadSamplesResult::Error)
      .finalize();
}

}  // namespace sensor::velmora
