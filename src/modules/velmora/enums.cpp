/*
 * Publishes the decoder's constants and enumerations on the Python module. It sets the tag and
 * several numeric limits as module attributes, then creates LumetType, FeatureMaps, PPGDataMode
 * and ReadSamplesResult as enum classes through glue::add_enum. It also keeps its own reference to
 * the PPGDataMode class in a global, so that ppg_data_modes can hand the class out without a
 * lookup on the module. Until add_enums has run, ppg_data_modes gives a null handle.
 */
#include "modules/velmora/enums.hpp"

#include "modules/velmora/context.hpp"
#include "core/decoding/decoder_model.hpp"
#include "pyglue/enums.hpp"

namespace sensor::velmora {

namespace py = pybind11;

namespace {

// Null until add_enums stores the class; the reference taken there is never released.
PyObject* g_ppg_modes = nullptr;  // kept for the process's life

}  // namespace

// The handle is borrowed and the caller gets no reference of its own; the class stays alive
// through the global's reference.
py::handle ppg_data_modes() { return g_ppg_modes; }

void add_enums(py::module_& module) {
  using namespace core::decoding;
  // Following Python convention, names with a leading underscore are internal constants, while
  // QUAT_SCALE is left public.
  module.attr("_TAG") = kTag;
  module.attr("QUAT_SCALE") = QUAT_SCALE;
  module.attr("_MAX_CONCAT_BUFFER_SIZE") = MAX_CONCAT_BUFFER_SIZE;
  module.attr("_DATA_LOG_QUEUE_MAXSIZE") = DATA_LOG_QUEUE_MAXSIZE;
  module.attr("_MAX_ALLOWED_PACKAGE_INDEX_DELTA") = MAX_ALLOWED_PACKAGE_INDEX_DELTA;
  module.attr("_SMALL_JUMP_MAX") = SMALL_JUMP_MAX;
  module.attr("_PENDING_PACKAGE_MAX") = PENDING_PACKAGE_MAX;

  // As an IntEnum, each member equals its integer value and can be used directly as a list index,
  // for example into the context's `lumets` list.
  glue::add_enum<LumetType>(module, "LumetType", "enum.IntEnum", "Slots of a context's template records.",
                            {{"DATA_TYPE_EEG", LumetType::DATA_TYPE_EEG},
                             {"DATA_TYPE_ECG", LumetType::DATA_TYPE_ECG},
                             {"DATA_TYPE_ACC", LumetType::DATA_TYPE_ACC},
                             {"DATA_TYPE_GYRO", LumetType::DATA_TYPE_GYRO},
                             {"DATA_TYPE_BRTH", LumetType::DATA_TYPE_BRTH},
                             {"DATA_TYPE_EMG", LumetType::DATA_TYPE_EMG},
                             {"DATA_TYPE_MAG_ANGLE", LumetType::DATA_TYPE_MAG_ANGLE},
                             {"DATA_TYPE_QUATERNION", LumetType::DATA_TYPE_QUATERNION},
                             {"DATA_TYPE_PPG", LumetType::DATA_TYPE_PPG},
                             {"DATA_TYPE_SPO2", LumetType::DATA_TYPE_SPO2},
                             {"DATA_TYPE_EULER", LumetType::DATA_TYPE_EULER},
                             {"DATA_TYPE_ZENTOR_QUAT", LumetType::DATA_TYPE_ZENTOR_QUAT},
                             {"DATA_TYPE_IMPEDANCE", LumetType::DATA_TYPE_IMPEDANCE},
                             {"DATA_TYPE_GEST", LumetType::DATA_TYPE_GEST},
                             {"DATA_TYPE_COUNT", LumetType::DATA_TYPE_COUNT}});

  // A plain Enum: its members compare through .value.
  glue::add_enum<FeatureMaps>(module, "FeatureMaps", "enum.Enum", "Bits of a device's feature map.",
                              {{"KRV_FEAT_GEST", FeatureMaps::KRV_FEAT_GEST},
                               {"KRV_FEAT_EMG", FeatureMaps::KRV_FEAT_EMG},
                               {"KRV_FEAT_MAGANG", FeatureMaps::KRV_FEAT_MAGANG},
                               {"KRV_FEAT_EEG", FeatureMaps::KRV_FEAT_EEG},
                               {"KRV_FEAT_ECG", FeatureMaps::KRV_FEAT_ECG},
                               {"KRV_FEAT_IMPEDANCE", FeatureMaps::KRV_FEAT_IMPEDANCE},
                               {"KRV_FEAT_IMU", FeatureMaps::KRV_FEAT_IMU},
                               {"KRV_FEAT_ADS", FeatureMaps::KRV_FEAT_ADS},
                               {"KRV_FEAT_BRTH", FeatureMaps::KRV_FEAT_BRTH},
                               {"KRV_FEAT_CONCAT_BLE", FeatureMaps::KRV_FEAT_CONCAT_BLE},
                               {"KRV_FEAT_PPG", FeatureMaps::KRV_FEAT_PPG},
                               {"KRV_FEAT_EULER", FeatureMaps::KRV_FEAT_EULER},
                               {"KRV_FEAT_QUAT", FeatureMaps::KRV_FEAT_QUAT},
                               {"KRV_FEAT_ACC", FeatureMaps::KRV_FEAT_ACC},
                               {"KRV_FEAT_GYRO", FeatureMaps::KRV_FEAT_GYRO}});

  // This result is kept so its class can be stored in the global below; the results of the other
  // add_enum calls are not kept here.
  const py::object ppg_modes =
      glue::add_enum<PPGDataMode>(module, "PPGDataMode", "enum.IntEnum", "PPG data mode of a device.",
                                  {{"SPO2_AND_HR", PPGDataMode::SPO2_AND_HR},
                                   {"PPG_RAW", PPGDataMode::PPG_RAW},
                                   {"PPG_AND_SPO2", PPGDataMode::PPG_AND_SPO2}});
  // inc_ref adds the reference that the global keeps, before the local py::object releases its own
  // at the end of the scope.
  g_ppg_modes = ppg_modes.inc_ref().ptr();  // kept for the process's life

  // As an IntEnum, OK, Repeated and Error each compare equal to their integer value.
  glue::add_enum<ReadSamplesResult>(
      module, "ReadSamplesResult", "enum.IntEnum", "Results of the package check.",
      {{"OK", ReadSamplesResult::OK}, {"Repeated", ReadSamplesResult::Repeated}, {"Error", ReadSamplesResult::Error}});
}

}  // namespace sensor::velmora
