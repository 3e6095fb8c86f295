/*
 * Turns a numeric data type into its enumerator name for log and error texts. A value that
 * is_data_type rejects, or one the switch has no case for, comes back as its decimal number.
 */
#include "core/decoding/decoder_model.hpp"

namespace sensor::core::decoding {

std::string data_type_name(std::int64_t value) {
  // Checked before the cast, so only known values are converted to DataType.
  if (!is_data_type(value)) return std::to_string(value);
  switch (static_cast<DataType>(value)) {
    case DataType::NTF_ACC: return "NTF_ACC";
    case DataType::NTF_GYRO: return "NTF_GYRO";
    case DataType::NTF_EULER_DATA: return "NTF_EULER_DATA";
    case DataType::NTF_QUATERNION: return "NTF_QUATERNION";
    case DataType::NTF_GEST: return "NTF_GEST";
    case DataType::NTF_EMG: return "NTF_EMG";
    case DataType::NTF_MAG_ANGLE_DATA: return "NTF_MAG_ANGLE_DATA";
    case DataType::NTF_EEG: return "NTF_EEG";
    case DataType::NTF_ECG: return "NTF_ECG";
    case DataType::NTF_IMPEDANCE: return "NTF_IMPEDANCE";
    case DataType::NTF_IMU: return "NTF_IMU";
    case DataType::NTF_ADS: return "NTF_ADS";
    case DataType::NTF_BRTH: return "NTF_BRTH";
    case DataType::NTF_IMPEDANCE_EXT: return "NTF_IMPEDANCE_EXT";
    case DataType::NTF_SPO2: return "NTF_SPO2";
    case DataType::NTF_PPG: return "NTF_PPG";
  }
  // Reached for a known value without a case; the function still returns its number.
  return std::to_string(value);
}

}  // namespace sensor::core::decoding
