/*
 * Maps a package type number to its constant's name; any value without a case comes back as its
 * decimal text, so the result is never empty.
 */
#include "core/decoder_model.hpp"

namespace sensor::core {

std::string data_type_name(std::int64_t value) {
  switch (value) {
    case package_type::NTF_ACC: return "NTF_ACC";
    case package_type::NTF_GYRO: return "NTF_GYRO";
    case package_type::NTF_EULER_DATA: return "NTF_EULER_DATA";
    case package_type::NTF_QUATERNION: return "NTF_QUATERNION";
    case package_type::NTF_GEST: return "NTF_GEST";
    case package_type::NTF_EMG: return "NTF_EMG";
    case package_type::NTF_MAG_ANGLE_DATA: return "NTF_MAG_ANGLE_DATA";
    case package_type::NTF_EEG: return "NTF_EEG";
    case package_type::NTF_ECG: return "NTF_ECG";
    case package_type::NTF_IMPEDANCE: return "NTF_IMPEDANCE";
    case package_type::NTF_IMU: return "NTF_IMU";
    case package_type::NTF_ADS: return "NTF_ADS";
    case package_type::NTF_BRTH: return "NTF_BRTH";
    case package_type::NTF_IMPEDANCE_EXT: return "NTF_IMPEDANCE_EXT";
    case package_type::NTF_SPO2: return "NTF_SPO2";
    case package_type::NTF_PPG: return "NTF_PPG";
    // Unlisted values, negative ones included, return as decimal digits, with a leading minus
    // where negative.
    default: return std::to_string(value);
  }
}

}  // namespace sensor::core
