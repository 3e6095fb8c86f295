// The data model shared by the decoding half of a device data context: the
// template slots, the device feature bits, the PPG modes, the results of the
// package check and the module constants.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/records/lumet_record.hpp"

namespace sensor::core::decoding {

// The decoder fills the data model's records.
using records::ChannelSamples;
using records::DataType;
using records::is_data_type;
using records::LumetRecord;
using records::SampleValue;

inline constexpr std::string_view kDecoderLogTag = "OmbrelDataCtx";

// 2^-30: scale of the quaternion components of the combined IMU package.
inline constexpr double QUAT_SCALE = 0.000000000931322574615478515625;
inline constexpr std::size_t MAX_CONCAT_BUFFER_SIZE = 65536;
inline constexpr std::size_t DATA_LOG_QUEUE_MAXSIZE = 1000;
inline constexpr std::int64_t MAX_ALLOWED_PACKAGE_INDEX_DELTA = 100;
inline constexpr std::int64_t SMALL_JUMP_MAX = 3;
inline constexpr std::size_t PENDING_PACKAGE_MAX = 16;

// Index of a context's per-type template records.
enum class LumetType : int {
  DATA_TYPE_EEG = 0,
  DATA_TYPE_ECG = 1,
  DATA_TYPE_ACC = 2,
  DATA_TYPE_GYRO = 3,
  DATA_TYPE_BRTH = 4,
  DATA_TYPE_EMG = 5,
  DATA_TYPE_MAG_ANGLE = 6,
  DATA_TYPE_QUATERNION = 7,
  DATA_TYPE_PPG = 8,
  DATA_TYPE_SPO2 = 9,
  DATA_TYPE_EULER = 10,
  DATA_TYPE_ZENTOR_QUAT = 11,
  DATA_TYPE_IMPEDANCE = 12,
  DATA_TYPE_GEST = 13,
  DATA_TYPE_COUNT = 14,
};
inline constexpr std::size_t kTemplateCount = static_cast<std::size_t>(LumetType::DATA_TYPE_COUNT);

// Bits of the device's feature map, in the order the device protocol lists them.
enum class FeatureMaps : std::uint32_t {
  KRV_FEAT_GEST = 0x1000,
  KRV_FEAT_EMG = 0x2000,
  KRV_FEAT_MAGANG = 0x80000,
  KRV_FEAT_EEG = 0x400000,
  KRV_FEAT_ECG = 0x800000,
  KRV_FEAT_IMPEDANCE = 0x1000000,
  KRV_FEAT_IMU = 0x2000000,
  KRV_FEAT_ADS = 0x4000000,
  KRV_FEAT_BRTH = 0x8000000,
  KRV_FEAT_CONCAT_BLE = 0x80000000,
  KRV_FEAT_PPG = 0x10000000,
  KRV_FEAT_EULER = 0x200,
  KRV_FEAT_QUAT = 0x400,
  KRV_FEAT_ACC = 0x40,
  KRV_FEAT_GYRO = 0x80,
};

constexpr bool has_feature(std::uint64_t feature_map, FeatureMaps bit) {
  return (feature_map & static_cast<std::uint64_t>(bit)) != 0;
}

enum class PPGDataMode : int { SPO2_AND_HR = 0, PPG_RAW = 1, PPG_AND_SPO2 = 2 };

enum class ReadSamplesResult : int { OK = 0, Repeated = 1, Error = 2 };

// The value of a data type as records and packages carry it.
constexpr std::int64_t code(DataType type) { return static_cast<std::int64_t>(type); }

// The member name of a data type ("NTF_EEG"), or the number as text for a value
// that names no member.
std::string data_type_name(std::int64_t value);

}  // namespace sensor::core::decoding
