// Which notifications to subscribe: one row per stream, a feature bit of the
// device and the switch (or switches) that must be exactly "ON". The first row
// needs no switch: a device that frames its stream always does.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/decoding/decoder_model.hpp"

namespace sensor::core::data_context {

struct SubscriptionRow {
  decoding::FeatureMaps feature;
  // Either switch on counts; none at all means the feature alone decides.
  std::array<std::string_view, 2> switches;
  std::string_view member;  // the subscription flag's member name
};

inline constexpr std::array<SubscriptionRow, 14> kSubscriptionRows{{
    {decoding::FeatureMaps::KRV_FEAT_CONCAT_BLE, {}, "DNF_CONCAT_BLE"},
    {decoding::FeatureMaps::KRV_FEAT_EMG, {"NTF_EMG"}, "EMG_RAW"},
    {decoding::FeatureMaps::KRV_FEAT_GEST, {"NTF_GEST"}, "DNF_TYPE_GEST_EXT"},
    {decoding::FeatureMaps::KRV_FEAT_EEG, {"NTF_EEG"}, "DNF_EEG"},
    {decoding::FeatureMaps::KRV_FEAT_ECG, {"NTF_ECG"}, "DNF_ECG"},
    {decoding::FeatureMaps::KRV_FEAT_IMPEDANCE, {"NTF_IMPEDANCE"}, "DNF_IMPEDANCE"},
    {decoding::FeatureMaps::KRV_FEAT_BRTH, {"NTF_BRTH"}, "DNF_BRTH"},
    {decoding::FeatureMaps::KRV_FEAT_IMU, {"NTF_IMU"}, "DNF_IMU"},
    {decoding::FeatureMaps::KRV_FEAT_EULER, {"NTF_ZENTOR_EULER"}, "EULERANGLE"},
    {decoding::FeatureMaps::KRV_FEAT_QUAT, {"NTF_ZENTOR_QUAT"}, "QUATERNION"},
    {decoding::FeatureMaps::KRV_FEAT_ACC, {"NTF_ZENTOR_ACC"}, "ACCELERATE"},
    {decoding::FeatureMaps::KRV_FEAT_GYRO, {"NTF_ZENTOR_GYRO"}, "GYROSCOPE"},
    {decoding::FeatureMaps::KRV_FEAT_PPG, {"NTF_PPG", "NTF_SPO2"}, "DNF_PPG"},
    {decoding::FeatureMaps::KRV_FEAT_MAGANG, {"NTF_MAG_ANGLE"}, "DNF_MAG_ANGLE_EXT"},
}};

// Calls add(member) for each row whose feature bit is set and whose switch
// holds; the feature test comes first, so switches of absent features are never read.
template <typename SwitchOn, typename Add>
void for_each_wanted_subscription(std::uint64_t feature_map, SwitchOn&& switch_on, Add&& add) {
  for (const SubscriptionRow& row : kSubscriptionRows) {
    if (!decoding::has_feature(feature_map, row.feature)) continue;
    bool wanted = row.switches[0].empty();
    for (const std::string_view key : row.switches) {
      if (!wanted && !key.empty() && switch_on(key)) wanted = true;
    }
    if (wanted) add(row.member);
  }
}

}  // namespace sensor::core::data_context
