// How packages are written: the resolutions the sample codec reads, and per
// template slot its data type, the feature bit that lets its packages through,
// where their values begin, the resolutions, index lengths and signs they come
// in, and its part of the combined IMU package. The decoder routes and reads
// packages by this table, and a replay checks its configuration against it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>

#include "core/decoding/decoder_model.hpp"

namespace sensor::core::decoding {

// A resolution the codec reads: the bytes one value takes, and whether the template's sign flag counts.
struct Resolution {
  std::int64_t bits;
  int bytes;
  bool reads_sign;
};

// 0 is the exponent-coded 16-bit word.
inline constexpr Resolution kResolutions[] = {{0, 2, false},  {7, 1, false},  {8, 1, false}, {12, 2, false},
                                              {16, 2, true},  {17, 2, false}, {24, 3, true}, {31, 4, true},
                                              {32, 4, false}, {33, 4, true}};

constexpr const Resolution* find_resolution(std::int64_t bits) {
  for (const Resolution& resolution : kResolutions) {
    if (resolution.bits == bits) return &resolution;
  }
  return nullptr;
}

// Small numbers (resolutions, index lengths) as bits.
class SmallSet {
 public:
  constexpr SmallSet(std::initializer_list<int> values) {
    for (const int value : values) bits_ |= std::uint64_t{1} << value;
  }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr bool holds(std::int64_t value) const { return value >= 0 && value < 64 && ((bits_ >> value) & 1U) != 0; }

 private:
  std::uint64_t bits_ = 0;
};

// How a slot's values are signed, where the codec reads the flag.
enum class Sign : std::uint8_t { Signed, Unsigned, SignedBut33 };

// Where the values of a slot's own packages (those whose type byte is its data type) begin, when not at a
// fixed byte.
inline constexpr std::int64_t kAfterIndex = -1;  // right after the index, whose length the template gives
inline constexpr std::int64_t kNoPackages = 0;   // none: the slot is filled from the combined IMU package

struct SlotLayout {
  DataType type;
  std::int64_t body;                // the byte its values begin at, kAfterIndex or kNoPackages
  std::optional<FeatureMaps> gate;  // none: always let through
  SmallSet resolutions;             // empty: the values are read whatever the resolution says
  SmallSet index_lengths;
  Sign sign = Sign::Signed;
  std::int64_t channels = 0;  // fixed counts of its packages; 0: as configured
  std::int64_t samples = 0;
};

// A device reports its raw resolution in bits; the exponent-coded word is only EMG's and Euler's. Packages read
// at a fixed byte follow a two-byte index.
inline constexpr SmallSet kReportedResolutions{7, 8, 12, 16, 17, 24, 31, 32, 33};

inline constexpr SlotLayout kSlotLayouts[] = {
    {DataType::NTF_EEG, 3, {}, kReportedResolutions, {2}},
    {DataType::NTF_ECG, 3, {}, kReportedResolutions, {2}},
    {DataType::NTF_ACC, kAfterIndex, FeatureMaps::KRV_FEAT_ACC, {16, 31, 33}, {1, 2}, Sign::SignedBut33},
    {DataType::NTF_GYRO, kAfterIndex, FeatureMaps::KRV_FEAT_GYRO, {16, 31, 33}, {1, 2}, Sign::SignedBut33},
    {DataType::NTF_BRTH, 3, {}, kReportedResolutions, {2}},
    {DataType::NTF_EMG, kAfterIndex, {}, {0, 7}, {1, 2}},
    {DataType::NTF_MAG_ANGLE_DATA, 4, {}, {8}, {2}},
    {DataType::NTF_QUATERNION, kNoPackages, {}, {31}, {2}},
    {DataType::NTF_PPG, 3, FeatureMaps::KRV_FEAT_PPG, {24}, {2}, Sign::Unsigned},
    {DataType::NTF_SPO2, 3, FeatureMaps::KRV_FEAT_PPG, {17}, {2}},
    {DataType::NTF_EULER_DATA, kAfterIndex, FeatureMaps::KRV_FEAT_EULER, {0, 32}, {0, 1}},
    {DataType::NTF_QUATERNION, kAfterIndex, FeatureMaps::KRV_FEAT_QUAT, {32}, {1}},
    {DataType::NTF_IMPEDANCE, 3, {}, {}, {2}, Sign::Signed, 0, 1},
    {DataType::NTF_GEST, kAfterIndex, {}, {}, {0, 1, 2}, Sign::Signed, 1, 1},
};
static_assert(std::size(kSlotLayouts) == kTemplateCount);

constexpr const SlotLayout& slot_layout(LumetType slot) { return kSlotLayouts[static_cast<std::size_t>(slot)]; }

// The combined IMU package (NTF_IMU): after its two-byte index, one frame per sample time of the accelerometer's
// and the gyroscope's three values and, on a device with the orientation, the quaternion's x, y and z, from which
// its w and the three Euler angles are made.
inline constexpr FeatureMaps kImuPackageGate = FeatureMaps::KRV_FEAT_IMU;

struct ImuPart {
  LumetType slot;
  std::int64_t offset;    // of its first value in the package; 0: made from the quaternion's
  std::int64_t channels;  // values of a frame it takes
  std::int64_t lists;     // channels its record must have; 0: any
};

inline constexpr ImuPart kImuParts[] = {{LumetType::DATA_TYPE_ACC, 3, 3, 0},
                                        {LumetType::DATA_TYPE_GYRO, 9, 3, 0},
                                        {LumetType::DATA_TYPE_QUATERNION, 15, 3, 4},
                                        {LumetType::DATA_TYPE_EULER, 0, 3, 3}};

constexpr const ImuPart* imu_part(LumetType slot) {
  for (const ImuPart& part : kImuParts) {
    if (part.slot == slot) return &part;
  }
  return nullptr;
}

// Whether a slot's own packages pass the device's feature map.
constexpr bool own_packages_pass(const SlotLayout& layout, std::uint64_t feature_map) {
  return layout.body != kNoPackages && (!layout.gate || has_feature(feature_map, *layout.gate));
}

// Whether any package that fills the slot passes the device's feature map: its own, or the combined IMU package.
constexpr bool slot_reachable(LumetType slot, std::uint64_t feature_map) {
  return own_packages_pass(slot_layout(slot), feature_map) ||
         (imu_part(slot) != nullptr && has_feature(feature_map, kImuPackageGate));
}

// The sign flag that a slot's values of `resolution_bits` are written with.
constexpr std::int64_t written_sign_flag(const SlotLayout& layout, std::int64_t resolution_bits) {
  return layout.sign == Sign::Signed || (layout.sign == Sign::SignedBut33 && resolution_bits != 33) ? 1 : 0;
}

}  // namespace sensor::core::decoding
