/*
 * Routes one data package by its type byte and decodes it into the template state of one slot.
 * process_data_package sends impedance, gesture and IMU packages to their own decoders. It sends
 * every other type, through kSlotOfType and the layout table, to dispatch_package. Each path first
 * runs check_read_samples, which answers OK, Repeated or Error; only OK adds new samples, and
 * cut_records then cuts the slot's template into records. The IMU decoder dispatches the
 * accelerometer and gyroscope parts of one package with a shared gap, then derives w and the Euler
 * angles from the quaternion's x, y and z.
 */
#include "core/decoding/package_decoder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/decoding/continuity.hpp"
#include "core/decoding/package_layouts.hpp"
#include "core/decoding/quaternion.hpp"
#include "core/decoding/record_cut.hpp"

namespace sensor::core::decoding {

namespace {

using Int128 = __int128;

// The little-endian bits are assembled by hand, then copied into a float with memcpy; as IEEE-754,
// bytes 00 00 80 3F give 1.0f.
float read_f32_le(const std::uint8_t* p) {
  const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                             (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::int64_t first_index_of_package(const TemplateState& state) {
  std::int64_t index = 0;
  // The first sample index is counter times samples per package: counter 5 with 10 samples gives
  // 50. On overflow it falls back to 0.
  if (__builtin_mul_overflow(state.last_package_counter, state.package_sample_count, &index)) return 0;
  return index;
}

// The body offset of the types whose index length comes from their template.
std::int64_t offset_after_index(const TemplateState& state) {
  const std::int64_t length = state.package_index_length;
  // The values follow the type byte and the index, so an index length of 2 gives offset 3. The
  // guard keeps the +1 from overflowing.
  return length >= std::numeric_limits<std::int64_t>::max() - 1 ? length : length + 1;
}

// The slot whose own packages are those of each type byte, or -1.
constexpr std::array<std::int8_t, 128> kSlotOfType = [] {
  // Every entry starts at -1 so type bytes with no slot are refused; 128 entries cover every 7-bit
  // type value.
  std::array<std::int8_t, 128> slots{};
  slots.fill(-1);
  for (std::size_t slot = 0; slot < kTemplateCount; ++slot) {
    // The QUATERNION slot is filled only from the IMU package and is skipped, so the
    // NTF_QUATERNION byte maps to slot 11 (ZENTOR_QUAT).
    if (kSlotLayouts[slot].body == kNoPackages) continue;
    slots[static_cast<std::size_t>(kSlotLayouts[slot].type)] = static_cast<std::int8_t>(slot);
  }
  return slots;
}();

// PPG and SpO2 packages are taken only while their switch is on.
bool switched_on(const DecodeEnv& env, LumetType slot) {
  switch (slot) {
    case LumetType::DATA_TYPE_PPG: return env.ppg_switch_on;
    case LumetType::DATA_TYPE_SPO2: return env.spo2_switch_on;
    default: return true;
  }
}

}  // namespace

bool dispatch_package(DecodeEnv& env, LumetType slot, std::span<const std::uint8_t> data, std::int64_t data_offset,
                      std::int64_t data_gap) {
  TemplateState& state = env.slot(slot);
  // Error reports the package as not handled. Repeated counts as consumed but cuts nothing,
  // because no new samples arrived.
  switch (check_read_samples(env, state, data, data_offset, data_gap)) {
    case ReadSamplesResult::Error: return false;
    case ReadSamplesResult::OK: cut_records(env, slot, state); return true;
    case ReadSamplesResult::Repeated: return true;
  }
  return false;
}

bool process_data_package(DecodeEnv& env, std::span<const std::uint8_t> data) {
  if (data.empty()) return false;
  // The mask also keeps the index inside kSlotOfType's 128 entries.
  const int type = data[0] & 0x7F;  // bit 7 carries nothing
  switch (static_cast<DataType>(type)) {
    case DataType::NTF_IMPEDANCE:
    case DataType::NTF_IMPEDANCE_EXT: return process_impedance_samples(env, type, data);
    case DataType::NTF_GEST: return process_gesture_samples(env, data);
    // A combined IMU package is taken only when the device reports the IMU feature bit.
    case DataType::NTF_IMU: return has_feature(env.feature_map, kImuPackageGate) && process_imu_samples(env, data);
    default: break;
  }
  const std::int8_t found = kSlotOfType[static_cast<std::size_t>(type)];
  if (found < 0) return false;
  const auto slot = static_cast<LumetType>(found);
  const SlotLayout& layout = slot_layout(slot);
  if (!own_packages_pass(layout, env.feature_map) || !switched_on(env, slot)) return false;
  // A kAfterIndex body depends on the template's current index length, so it is computed per
  // package.
  const std::int64_t body = layout.body == kAfterIndex ? offset_after_index(env.slot(slot)) : layout.body;
  return dispatch_package(env, slot, data, body, 0);
}

bool process_gesture_samples(DecodeEnv& env, std::span<const std::uint8_t> data) {
  TemplateState& state = env.slot(LumetType::DATA_TYPE_GEST);
  const auto incomplete = [&] {
    state.fit.refuse([&] { return std::string(kIncompleteGesture) + ": " + std::to_string(data.size()) + " bytes"; });
    env.report(kIncompleteGesture);
    return false;
  };
  // Seven bytes is the least a gesture package can take, even before the template's index length
  // is known.
  if (data.size() < 7) return incomplete();
  const LumetRecord& config = state;
  // The negated test also refuses a NaN rate. The package still counts as consumed (true), though
  // nothing is decoded.
  if (!(config.sample_rate > 0.0)) {
    state.fit.refuse([] { return std::string("the configuration holds no usable layout for them"); });
    return true;
  }
  // The four body bytes follow the index, whose length the template gives.
  const std::int64_t body = offset_after_index(state);
  // Int128 keeps body + 4 from overflowing. With index length 2 the body is at 3, so 7 bytes are
  // needed.
  if (body < 1 || Int128{body} + 4 > static_cast<Int128>(data.size())) return incomplete();

  switch (check_read_samples(env, state, data, 0, -1)) {
    case ReadSamplesResult::Error: return false;
    case ReadSamplesResult::Repeated: return true;
    case ReadSamplesResult::OK: break;
  }
  // Milliseconds per sample: 50 Hz gives 20 ms, so sample index 7 is stamped at 140.
  const double interval = 1000.0 / config.sample_rate;
  const std::int64_t sample_index = first_index_of_package(state);
  const std::uint8_t* p = data.data() + body;
  std::int64_t value = p[0];
  const std::int64_t raw = p[1];
  // Impedance and saturation are capped at 100 before they are stored.
  const std::int64_t impedance = std::min<std::int64_t>(p[2], 100);
  const std::int64_t saturation = std::min<std::int64_t>(p[3], 100);
  // A positive value that differs from raw is cleared: value 3 with raw 5 becomes 0, while value 5
  // with raw 5 is kept.
  if (value != raw && value > 0) value = 0;

  // The gesture template takes one channel holding one sample per package.
  state.channel_samples.reset(1);
  state.channel_samples.channel(0).push_back({truncate_to_int64(static_cast<double>(sample_index) * interval), 0,
                                              sample_index, raw, static_cast<double>(value),
                                              static_cast<double>(impedance), static_cast<double>(saturation), false});
  cut_records(env, LumetType::DATA_TYPE_GEST, state);
  return true;
}

bool process_impedance_samples(DecodeEnv& env, int type, std::span<const std::uint8_t> data) {
  // With no channel count the package size cannot be checked. The warning is given once, and every
  // such package is refused.
  if (!env.impedance_channel_count) {
    // Without device information the channel count is unknown: the package
    // cannot be decoded, now or later.
    if (!env.impedance->missing_device_info_reported) {
      env.impedance->missing_device_info_reported = true;
      env.diag.warning(kImpedanceWithoutDeviceInfo);
    }
    return false;
  }
  // A negative configured count is treated as zero channels.
  const std::int64_t channels = std::max<std::int64_t>(*env.impedance_channel_count, 0);
  // Per channel, the extended package carries a 4-byte impedance and a 2-byte saturation; the
  // standard one carries two 4-byte floats.
  const std::int64_t bytes_per_channel = type == code(DataType::NTF_IMPEDANCE_EXT) ? 6 : 8;
  TemplateState& state = env.slot(LumetType::DATA_TYPE_IMPEDANCE);
  // Worked example: 8 channels of the standard package need 3 + 8 * 8 = 67 bytes; fewer are
  // refused as incomplete.
  if (static_cast<Int128>(data.size()) < Int128{3} + Int128{bytes_per_channel} * channels) {
    state.fit.refuse([&] {
      return std::string(kIncompleteImpedance) + ": " + std::to_string(data.size()) + " bytes for " +
             std::to_string(channels) + " channels";
    });
    env.report(kIncompleteImpedance);
    return false;
  }

  switch (check_read_samples(env, state, data, 0, -1)) {
    case ReadSamplesResult::Error: return false;
    case ReadSamplesResult::Repeated: return true;
    case ReadSamplesResult::OK: break;
  }
  const double rate = state.sample_rate;
  // With no positive rate, every time stamp comes out 0.
  const double interval = rate > 0.0 ? 1000.0 / rate : 0.0;

  ImpedanceLists& lists = *env.impedance;
  const std::size_t count = static_cast<std::size_t>(channels);
  lists.impedance.resize(count);
  lists.saturation.resize(count);
  // After the 3-byte header come all the channels' impedances, then all their saturations.
  const std::uint8_t* p = data.data() + 3;
  for (std::size_t c = 0; c < count; ++c, p += 4) lists.impedance[c] = read_f32_le(p);
  for (std::size_t c = 0; c < count; ++c) {
    if (type == code(DataType::NTF_IMPEDANCE)) {
      // The saturation is stored in tenths: a 16-bit value of 955 becomes 95.5.
      lists.saturation[c] = static_cast<double>(read_f32_le(p)) / 10;
      p += 4;
    } else {
      lists.saturation[c] = static_cast<double>(p[0] | (p[1] << 8)) / 10;
      p += 2;
    }
  }

  const std::int64_t sample_index = first_index_of_package(state);
  const std::int64_t time_stamp = truncate_to_int64(static_cast<double>(sample_index) * interval);
  // The record takes at most kMaxChannels channels. Further channels stay only in the impedance
  // lists.
  state.channel_samples.reset(std::min<std::size_t>(count, RecordView::kMaxChannels));
  for (std::size_t c = 0; c < state.channel_samples.channel_count(); ++c) {
    // Non-finite floats from the device become 0 so they never reach the record.
    const double impedance = std::isfinite(lists.impedance[c]) ? lists.impedance[c] : 0.0;
    const double saturation = std::isfinite(lists.saturation[c]) ? lists.saturation[c] : 0.0;
    // Every channel shares the package's time stamp and sample index; the integer field takes the
    // truncated saturation.
    state.channel_samples.channel(c).push_back({time_stamp, static_cast<std::int64_t>(c), sample_index,
                                                truncate_to_int64(saturation), impedance, impedance, saturation,
                                                false});
  }
  cut_records(env, LumetType::DATA_TYPE_IMPEDANCE, state);
  return true;
}

namespace {

// Appends w to the quaternion's channel 0 and the Euler angles to the Euler
// record for every quaternion sample that has none yet: the newest samples,
// placeholders for lost packages included. Angles are kept only when the Euler
// record can be cut into records; otherwise they would gather without end.
void append_orientation(const DecodeEnv& env, TemplateState& quat, TemplateState& euler) {
  // Channel 0 receives w while channels 1 to 3 hold x, y and z, so all four must exist.
  if (quat.channel_samples.channel_count() < 4) {
    env.diag.exception("Unexpected error", std::out_of_range("quaternion record has no list for channel 3"));
    return;
  }
  // keep_angles decides whether the Euler record is filled; see the note above this function.
  const bool keep_angles =
      euler.min_package_sample_count > 0 && euler.min_package_sample_count <= kMaxMinPackageSampleCount;
  // Samples from channel 0's length up to the shortest of x, y and z still lack w. With 10 in
  // channel 0 and 14 in the others, samples 10 to 13 are new.
  const std::size_t first = quat.channel_samples.channel(0).size();
  const std::size_t end = std::min({quat.channel_samples.channel(1).size(), quat.channel_samples.channel(2).size(),
                                    quat.channel_samples.channel(3).size()});
  for (std::size_t i = first; i < end; ++i) {
    const SampleValue& xs = quat.channel_samples.channel(1)[i];
    const Orientation o =
        orientation_from_xyz(xs.data, quat.channel_samples.channel(2)[i].data, quat.channel_samples.channel(3)[i].data);
    const double values[4] = {o.w, o.roll, o.pitch, o.yaw};
    quat.channel_samples.channel(0).push_back(
        {xs.time_stamp_ms, 0, xs.sample_index, 0, values[0], 0.0, 0.0, xs.is_lost});
    for (std::size_t axis = 0; keep_angles && axis < 3; ++axis) {
      // A missing Euler channel is reported once per sample and stops only that sample's angles.
      if (axis >= euler.channel_samples.channel_count()) {
        env.diag.exception("Unexpected error",
                           std::out_of_range("Euler record has no list for channel " + std::to_string(axis)));
        break;
      }
      euler.channel_samples.channel(axis).push_back({xs.time_stamp_ms, static_cast<std::int64_t>(axis), xs.sample_index,
                                                     0, values[axis + 1], 0.0, 0.0, xs.is_lost});
    }
  }
}

}  // namespace

bool process_imu_samples(DecodeEnv& env, std::span<const std::uint8_t> data) {
  using enum LumetType;
  const bool with_quaternion = env.contains_qat6;
  // Each frame holds the accelerometer's 6 bytes and the gyroscope's 6, plus 12 quaternion bytes
  // when present.
  const std::int64_t frame_size = with_quaternion ? 24 : 12;
  const std::int64_t samples = env.slot(DATA_TYPE_ACC).package_sample_count;
  // The size must match exactly: 10 samples without the quaternion need 3 + 10 * 12 = 123 bytes.
  if (static_cast<Int128>(data.size()) != Int128{3} + Int128{samples} * frame_size) {
    env.slot(DATA_TYPE_ACC).fit.refuse([&] {
      return std::string(kIncompleteImu) + ": " + std::to_string(data.size()) + " bytes, the layout takes " +
             std::to_string(3 + static_cast<std::int64_t>(Int128{samples} * frame_size));
    });
    env.report(kIncompleteImu);
    return false;
  }
  constexpr std::int64_t acc_at = imu_part(DATA_TYPE_ACC)->offset;
  constexpr std::int64_t gyro_at = imu_part(DATA_TYPE_GYRO)->offset;
  constexpr std::int64_t quaternion_at = imu_part(DATA_TYPE_QUATERNION)->offset;
  // The rest of a frame beyond one part's six bytes: 6 without the quaternion, 18 with it.
  const std::int64_t gap = frame_size - 6;
  const bool acc_ok = dispatch_package(env, DATA_TYPE_ACC, data, acc_at, gap);
  // The gyroscope is dispatched even when the accelerometer failed, so one bad part does not drop
  // the other.
  const bool gyro_ok = dispatch_package(env, DATA_TYPE_GYRO, data, gyro_at, gap);
  if (!with_quaternion) return acc_ok && gyro_ok;

  bool ok = acc_ok && gyro_ok;
  TemplateState& quat = env.slot(DATA_TYPE_QUATERNION);
  TemplateState& euler = env.slot(DATA_TYPE_EULER);
  // The Euler record gets its three channels before any angle is appended to it.
  if (euler.channel_samples.channel_count() == 0) euler.channel_samples.reset(3);
  switch (check_read_samples(env, quat, data, quaternion_at, 12)) {
    case ReadSamplesResult::Error: ok = false; break;
    case ReadSamplesResult::Repeated: break;
    case ReadSamplesResult::OK: append_orientation(env, quat, euler); break;
  }
  // Both records are cut even after an Error or Repeated answer.
  cut_records(env, DATA_TYPE_QUATERNION, quat);
  cut_records(env, DATA_TYPE_EULER, euler);
  return ok;
}

}  // namespace sensor::core::decoding
