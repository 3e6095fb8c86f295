// The subscription bits of SET_SUBSCRIPTION and the sampling rates that
// configurations name, as the command protocol defines them.
#pragma once

#include <cstdint>

namespace sensor::core::device_link {

enum class DataSubscription : std::uint32_t {
  DNF_CONCAT_BLE = 0x0001,
  EMG_RAW = 0x0002,
  DNF_TYPE_GEST_EXT = 0x0004,
  DNF_EEG = 0x0008,
  DNF_ECG = 0x0010,
  DNF_IMPEDANCE = 0x0020,
  DNF_BRTH = 0x0040,
  DNF_IMU = 0x0080,
  EULERANGLE = 0x0100,
  QUATERNION = 0x0200,
  ACCELERATE = 0x0400,
  GYROSCOPE = 0x0800,
  DNF_PPG = 0x1000,
  DNF_MAG_ANGLE_EXT = 0x2000,
};

struct DataSubscriptionMember {
  const char* name;
  DataSubscription value;
};

// Every member by its name, in value order: the one list that the Python flag classes are made from.
inline constexpr DataSubscriptionMember kDataSubscriptionMembers[] = {
    {"DNF_CONCAT_BLE", DataSubscription::DNF_CONCAT_BLE},
    {"EMG_RAW", DataSubscription::EMG_RAW},
    {"DNF_TYPE_GEST_EXT", DataSubscription::DNF_TYPE_GEST_EXT},
    {"DNF_EEG", DataSubscription::DNF_EEG},
    {"DNF_ECG", DataSubscription::DNF_ECG},
    {"DNF_IMPEDANCE", DataSubscription::DNF_IMPEDANCE},
    {"DNF_BRTH", DataSubscription::DNF_BRTH},
    {"DNF_IMU", DataSubscription::DNF_IMU},
    {"EULERANGLE", DataSubscription::EULERANGLE},
    {"QUATERNION", DataSubscription::QUATERNION},
    {"ACCELERATE", DataSubscription::ACCELERATE},
    {"GYROSCOPE", DataSubscription::GYROSCOPE},
    {"DNF_PPG", DataSubscription::DNF_PPG},
    {"DNF_MAG_ANGLE_EXT", DataSubscription::DNF_MAG_ANGLE_EXT},
};

// Value = Hz.
enum class SamplingRate : std::uint16_t {
  HZ_25 = 25,
  HZ_50 = 50,
  HZ_100 = 100,
  HZ_125 = 125,
  HZ_200 = 200,
  HZ_250 = 250,
  HZ_500 = 500,
  HZ_1000 = 1000,
  HZ_2000 = 2000,
};

}  // namespace sensor::core::device_link
