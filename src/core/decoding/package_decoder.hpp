// Routing of one package by its type byte, and the decoders of the packages
// whose bodies the generic sample decoding does not understand: gesture,
// impedance and the combined IMU package.
#pragma once

#include <cstdint>
#include <span>

#include "core/decoding/decode_env.hpp"

namespace sensor::core::decoding {

inline constexpr std::string_view kIncompleteGesture = "Incomplete Gesture packet received";
inline constexpr std::string_view kIncompleteImpedance = "Incomplete Impedance packet received";
inline constexpr std::string_view kIncompleteImu = "Incomplete IMU packet received";
inline constexpr std::string_view kImpedanceWithoutDeviceInfo =
    "Impedance packages dropped: no device information to count their channels";

// True when the package was consumed (decoded, repeated or parked), false when
// it was not handled.
bool process_data_package(DecodeEnv& env, std::span<const std::uint8_t> data);

// The generic path: the package check (which decodes accepted packages into
// the slot's template), then the cut of that template.
bool dispatch_package(DecodeEnv& env, LumetType slot, std::span<const std::uint8_t> data, std::int64_t data_offset,
                      std::int64_t data_gap);

bool process_gesture_samples(DecodeEnv& env, std::span<const std::uint8_t> data);
bool process_impedance_samples(DecodeEnv& env, int type, std::span<const std::uint8_t> data);
bool process_imu_samples(DecodeEnv& env, std::span<const std::uint8_t> data);

}  // namespace sensor::core::decoding
