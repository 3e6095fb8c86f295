/*
 * Builds synthetic sensor notification streams for tests, together with the records a decoder is
 * expected to produce from them, and feeds such streams to a decoder. A DeviceConfig holds one
 * optional template per slot; sources_of turns it into sources, plan_faults picks where packages
 * are lost, reordered, duplicated, reset or corrupted, and LiveStream::Impl builds each source's
 * packages in blocks. It sends the items of all sources in order of their due times, either bare
 * or wrapped in concatenated or universal frames with their check values. When a block's last item
 * has gone out, the packages that arrived whole are replayed in logical order through
 * SlotAccumulators, which cut the expected records. generate_stream drains a non-live stream and
 * splits it into notifications, and decode_stream_into replays notifications into a DecoderCore in
 * random bursts.
 */
#include "stream_generator.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <numbers>
#include <random>
#include <span>
#include <stdexcept>

namespace sensor::testing {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Rng = std::mt19937;

// ---------------------------------------------------------------- templates

LumetRecord make_template(const std::string& mac, std::int64_t type, double rate, std::int64_t channels,
                          std::uint64_t mask, std::int64_t bits, std::int64_t is_signed, std::int64_t psc,
                          std::int64_t min, double k, std::int64_t index_length = 2) {
  // Positional arguments are packed into a braced TemplateLayout, so their order must match that
  // type's member order: psc becomes the samples per package and min the samples per record. The
  // default index length of 2 gives packages a 65536-value index.
  return template_record(mac, {type, rate, channels, mask, bits, is_signed, psc, min, k, index_length});
}

// ORs every listed bit into one map; an empty list gives 0, and repeated bits change nothing.
std::uint64_t features(std::initializer_list<core::decoding::FeatureMaps> bits) {
  std::uint64_t map = 0;
  for (auto bit : bits) map |= static_cast<std::uint64_t>(bit);
  return map;
}

// Templates are indexed by the slot's enum value, and any earlier template in that slot is
// replaced.
void put(DeviceConfig& device, LumetType slot, const LumetRecord& config) {
  device.templates[static_cast<std::size_t>(slot)] = config;
}

// Returns an empty optional when the device has no template for the slot; callers dereference it
// only after checking or for slots that sources_of has already checked.
const std::optional<LumetRecord>& slot_of(const DeviceConfig& device, LumetType slot) {
  return device.templates[static_cast<std::size_t>(slot)];
}

// ---------------------------------------------------------------- values

struct Value {
  // raw is the integer read from the package bytes; data is the scaled value a decoder should
  // report, raw times k, or the float itself for 32-bit float templates.
  std::int64_t raw = 0;
  double data = 0.0;
};

// Low byte first: put_le(out, 0x1234, 2) appends 34 12, while put_be below appends 12 34.
void put_le(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void put_be(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The exponent-coded word, written from its definition (mantissa * 2^exponent).
std::int64_t expand_word(std::int16_t word) {
  // The low 4 bits are the exponent and the upper 12 bits a signed mantissa. Subtracting the
  // exponent first makes the division exact, so negative words truncate correctly: word 0x0023
  // gives mantissa 2 and result 16, and word -13 gives exponent 3, mantissa -1 and result -8.
  const int exponent = word & 15;
  const std::int64_t mantissa = (static_cast<std::int64_t>(word) - exponent) / 16;
  return mantissa * (std::int64_t{1} << exponent);
}

// A random value of a template's resolution: its bytes go to `out`.
Value random_value(const LumetRecord& config, Rng& rng, Bytes& out) {
  const bool is_signed = config.resolution_signed != 0;
  // One 32-bit draw per value. Each case writes only the masked bytes, and raw is computed from
  // those same bits, so the expected value matches what a reader of the bytes would get.
  const std::uint32_t r = rng();
  Value v;
  switch (config.resolution_bits) {
    // Resolution 7 is one byte read unsigned and then offset by 119.
    case 7:
      put_le(out, r & 0xFF, 1);
      v.raw = static_cast<std::int64_t>(r & 0xFF) - 119;
      break;
    case 8:
      put_le(out, r & 0xFF, 1);
      v.raw = r & 0xFF;
      break;
    // Resolution 12 reads two little-endian bytes as signed and subtracts 2000.
    case 12:
      put_le(out, r & 0xFFFF, 2);
      v.raw = static_cast<std::int16_t>(r & 0xFFFF) - 2000;
      break;
    case 16:
      put_le(out, r & 0xFFFF, 2);
      v.raw = is_signed ? static_cast<std::int16_t>(r & 0xFFFF) : static_cast<std::int64_t>(r & 0xFFFF);
      break;
    case 17:
      put_be(out, r & 0xFFFF, 2);
      v.raw = static_cast<std::int16_t>(r & 0xFFFF);
      break;
    // Three big-endian bytes; a signed template uses an offset of 2^23 rather than two's
    // complement, so bytes 80 00 00 give raw 0 and 00 00 00 gives -8388608.
    case 24:
      put_be(out, r & 0xFFFFFF, 3);
      v.raw = static_cast<std::int64_t>(r & 0xFFFFFF) - (is_signed ? 8388608 : 0);
      break;
    // Resolutions 31 and 33 both carry four bytes and differ only in byte order: 31 is
    // little-endian, 33 big-endian.
    case 31:
      put_le(out, r, 4);
      v.raw = is_signed ? static_cast<std::int32_t>(r) : static_cast<std::int64_t>(r);
      break;
    case 33:
      put_be(out, r, 4);
      v.raw = is_signed ? static_cast<std::int32_t>(r) : static_cast<std::int64_t>(r);
      break;
    case 32: {
      // An integer in -1000000..1000000 is scaled by 2^-10, which stays within ±976.5625 and is
      // exact in a float. The expected data is the float itself, raw stays 0 and k is not applied.
      const float f = static_cast<float>(std::ldexp(static_cast<double>(r % 2000001) - 1000000.0, -10));
      std::uint32_t bits;
      std::memcpy(&bits, &f, 4);
      put_le(out, bits, 4);
      return {0, static_cast<double>(f)};
    }
    case 0:
      put_le(out, r & 0xFFFF, 2);
      v.raw = expand_word(static_cast<std::int16_t>(r & 0xFFFF));
      break;
    default: throw std::logic_error("generator: no values for this resolution");
  }
  // Scaling by k, for example a 24-bit raw 1000 with the EEG k gives about 0.536.
  v.data = static_cast<double>(v.raw) * config.k;
  return v;
}

// Lists the channel numbers whose mask bit is set below channel_count, capped at 64 so that the
// shift stays defined; mask 14 with 4 channels gives {1, 2, 3}.
std::vector<std::int64_t> enabled_channels(const LumetRecord& config) {
  std::vector<std::int64_t> channels;
  for (std::int64_t c = 0; c < config.channel_count && c < 64; ++c) {
    if ((config.channel_mask >> c) & 1U) channels.push_back(c);
  }
  return channels;
}

// Milliseconds of a sample index at the given rate, truncated: index 7 at 500 Hz gives 14 ms. A
// rate that is not positive gives 0.
std::int64_t stamp(std::int64_t index, double rate) {
  return rate > 0.0 ? static_cast<std::int64_t>(static_cast<double>(index) * 1000.0 / rate) : 0;
}

// ---------------------------------------------------------------- sources

enum class SourceKind { Samples, Imu, Gesture, Impedance };

// One package of a source, as sent, with what decoding it yields.
struct Package {
  // The index carried in the header, already reduced to the source's index range.
  std::int64_t index = 0;
  Bytes bytes;
  // Sample sources: per slot part, per sample time, one value per enabled channel.
  std::vector<std::vector<std::vector<Value>>> parts;
  // Gesture: value, raw, impedance, saturation. Impedance: the two blocks.
  std::array<std::int64_t, 4> gesture{};
  std::vector<double> impedance;
  std::vector<double> saturation;
};

struct Source {
  // type is the notification code written into the first header byte.
  SourceKind kind = SourceKind::Samples;
  int type = 0;
  std::vector<LumetType> slots;  // the slots whose continuity the package passes
  LumetRecord config;            // the template that carries the index
  std::int64_t offset = 3;       // first body byte
  int period = 1;                // how a test stream interleaves it with the others
};

// Index length 2 gives a range of 65536 and length 1 gives 256; any other length gives 1, which
// means the package has no index to check.
std::int64_t index_range(std::int64_t index_length) { return index_length == 2 ? 65536 : index_length == 1 ? 256 : 1; }

// The header is the type byte, then the index low byte first in one or two bytes; an index length
// above 2 still writes only two bytes.
Bytes header(int type, std::int64_t index, std::int64_t index_length, Rng& rng) {
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(type | ((rng() & 7) == 0 ? 0x80 : 0)));  // bit 7 carries nothing
  if (index_length >= 1)
    put_le(out, static_cast<std::uint64_t>(index), static_cast<int>(std::min<std::int64_t>(index_length, 2)));
  return out;
}

void build_sample_package(const Source& source, const DeviceConfig& device, Package& package, Rng& rng) {
  package.bytes = header(source.type, package.index, source.config.package_index_length, rng);
  // Random filler up to the source's body offset, so the body starts where the template expects:
  // with a 2-byte index the header is 3 bytes, and an offset of 4 adds one filler byte.
  while (static_cast<std::int64_t>(package.bytes.size()) < source.offset)
    package.bytes.push_back(static_cast<std::uint8_t>(rng()));
  // A plain sample source has a single part: package_sample_count rows, each with one value per
  // enabled channel, and the bytes are written row by row, channel by channel.
  if (source.kind == SourceKind::Samples) {
    package.parts.resize(1);
    const auto channels = enabled_channels(source.config);
    for (std::int64_t s = 0; s < source.config.package_sample_count; ++s) {
      std::vector<Value> values;
      for (std::size_t i = 0; i < channels.size(); ++i)
        values.push_back(random_value(source.config, rng, package.bytes));
      package.parts[0].push_back(std::move(values));
    }
    return;
  }
  // Combined IMU package: per sample frame acc (3), gyro (3) and optionally quaternion x, y, z.
  const LumetRecord& acc = *slot_of(device, LumetType::DATA_TYPE_ACC);
  const LumetRecord& gyro = *slot_of(device, LumetType::DATA_TYPE_GYRO);
  package.parts.resize(device.settings.contains_qat6 ? 3 : 2);
  for (std::int64_t s = 0; s < acc.package_sample_count; ++s) {
    std::vector<Value> a, g, q;
    for (int i = 0; i < 3; ++i) a.push_back(random_value(acc, rng, package.bytes));
    for (int i = 0; i < 3; ++i) g.push_back(random_value(gyro, rng, package.bytes));
    package.parts[0].push_back(a);
    package.parts[1].push_back(g);
    if (device.settings.contains_qat6) {
      // A unit quaternion's x, y, z in units of 2^-30.
      std::normal_distribution<double> normal;
      double c[4];
      double norm = 0;
      for (double& x : c) {
        x = normal(rng);
        norm += x * x;
      }
      norm = std::sqrt(norm);
      for (int i = 1; i < 4; ++i) {
        // Each component divided by the norm lies within ±1, so after scaling by 2^30 - 1 and
        // rounding it fits an int32.
        const auto raw = static_cast<std::int32_t>(std::lround(c[i] / norm * 1073741823.0));
        put_le(package.bytes, static_cast<std::uint32_t>(raw), 4);
        q.push_back({raw, static_cast<double>(raw) * core::decoding::QUAT_SCALE});
      }
      package.parts[2].push_back(q);
    }
  }
}

void build_gesture_package(const Source& source, Package& package, Rng& rng) {
  package.bytes = header(source.type, package.index, source.config.package_index_length, rng);
  // value and raw are both in 0..11, and half the time raw equals value. impedance and saturation
  // range up to 139 and are written as single bytes.
  std::int64_t value = rng() % 12;
  const std::int64_t raw = (rng() & 1) ? value : rng() % 12;
  std::int64_t impedance = rng() % 140;
  std::int64_t saturation = rng() % 140;
  for (std::int64_t b : {value, raw, impedance, saturation}) package.bytes.push_back(static_cast<std::uint8_t>(b));
  while (package.bytes.size() < 7) package.bytes.push_back(0);
  // Expected outcome: a positive value that disagrees with raw is reported as 0 (value 5 with raw
  // 7 gives 0), and impedance and saturation are capped at 100 (130 gives 100).
  if (value != raw && value > 0) value = 0;
  package.gesture = {value, raw, std::min<std::int64_t>(impedance, 100), std::min<std::int64_t>(saturation, 100)};
}

void build_impedance_package(const Source& source, const DeviceConfig& device, Package& package, Rng& rng) {
  package.bytes = header(source.type, package.index, 2, rng);
  // The settings must hold a channel count here; sources_of adds the impedance source only when it
  // does.
  const std::int64_t channels = *device.settings.impedance_channel_count;
  for (std::int64_t c = 0; c < channels; ++c) {
    // Impedance values are floats; storing the float rather than the double keeps the expected
    // value identical to what the bytes decode to.
    const float value = static_cast<float>(rng() % 100000) / 7.0f;
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    put_le(package.bytes, bits, 4);
    package.impedance.push_back(value);
  }
  for (std::int64_t c = 0; c < channels; ++c) {
    // The NTF_IMPEDANCE layout carries saturation as floats and the other layout as 16-bit
    // integers; both draw 0..999 and expect a tenth of it, so 537 gives 53.7.
    if (source.type == code(DataType::NTF_IMPEDANCE)) {
      const float value = static_cast<float>(rng() % 1000);
      std::uint32_t bits;
      std::memcpy(&bits, &value, 4);
      put_le(package.bytes, bits, 4);
      package.saturation.push_back(static_cast<double>(value) / 10);
    } else {
      const std::uint16_t value = static_cast<std::uint16_t>(rng() % 1000);
      put_le(package.bytes, value, 2);
      package.saturation.push_back(static_cast<double>(value) / 10);
    }
  }
}

// The order of the add calls fixes the order of the sources, which sets each source's first due
// time in non-live streams and which source wins ties.
std::vector<Source> sources_of(const DeviceConfig& device) {
  using enum LumetType;
  using core::decoding::FeatureMaps;
  std::vector<Source> sources;
  // With the IMU feature a single combined package carries acc, gyro and an optional quaternion,
  // replacing the separate Euler, ACC and GYRO sources of the else branch.
  const bool imu = core::decoding::has_feature(device.settings.feature_map, FeatureMaps::KRV_FEAT_IMU);
  // add skips any slot without a template, and without an explicit offset the body starts just
  // past the header (index length + 1); period matters only for non-live streams.
  auto add = [&](SourceKind kind, int type, LumetType slot, std::optional<std::int64_t> offset, int period) {
    const auto& config = slot_of(device, slot);
    if (!config) return;
    Source s;
    s.kind = kind;
    s.type = type;
    s.slots = {slot};
    s.config = *config;
    s.offset = offset.value_or(config->package_index_length + 1);
    s.period = period;
    sources.push_back(std::move(s));
  };
  auto has = [&](FeatureMaps bit) { return core::decoding::has_feature(device.settings.feature_map, bit); };
  add(SourceKind::Samples, code(DataType::NTF_EEG), DATA_TYPE_EEG, 3, 1);
  add(SourceKind::Samples, code(DataType::NTF_ECG), DATA_TYPE_ECG, 3, 3);
  add(SourceKind::Samples, code(DataType::NTF_BRTH), DATA_TYPE_BRTH, 3, 4);
  add(SourceKind::Samples, code(DataType::NTF_EMG), DATA_TYPE_EMG, std::nullopt, 1);
  add(SourceKind::Samples, code(DataType::NTF_MAG_ANGLE_DATA), DATA_TYPE_MAG_ANGLE, 4, 2);
  if (has(FeatureMaps::KRV_FEAT_PPG) && device.settings.ppg_switch_on)
    add(SourceKind::Samples, code(DataType::NTF_PPG), DATA_TYPE_PPG, 3, 2);
  if (has(FeatureMaps::KRV_FEAT_PPG) && device.settings.spo2_switch_on)
    add(SourceKind::Samples, code(DataType::NTF_SPO2), DATA_TYPE_SPO2, 3, 5);
  if (has(FeatureMaps::KRV_FEAT_QUAT))
    add(SourceKind::Samples, code(DataType::NTF_QUATERNION), DATA_TYPE_ZENTOR_QUAT, std::nullopt, 2);
  // All parts must have templates: ACC and GYRO, plus the quaternion when the package carries one.
  const bool imu_parts = slot_of(device, DATA_TYPE_ACC) && slot_of(device, DATA_TYPE_GYRO) &&
                         (!device.settings.contains_qat6 || slot_of(device, DATA_TYPE_QUATERNION));
  if (imu) {
    // One package carries every part: without all of them there is none.
    if (imu_parts) add(SourceKind::Imu, code(DataType::NTF_IMU), DATA_TYPE_ACC, 3, 2);
    // add may have returned without adding, so the IMU source is recognised by being last, and
    // only then are its slots widened to every part it carries.
    if (!sources.empty() && sources.back().kind == SourceKind::Imu) {
      sources.back().slots = {DATA_TYPE_ACC, DATA_TYPE_GYRO};
      if (device.settings.contains_qat6) sources.back().slots.push_back(DATA_TYPE_QUATERNION);
    }
  } else {
    if (has(FeatureMaps::KRV_FEAT_EULER))
      add(SourceKind::Samples, code(DataType::NTF_EULER_DATA), DATA_TYPE_EULER, std::nullopt, 2);
    if (has(FeatureMaps::KRV_FEAT_ACC))
      add(SourceKind::Samples, code(DataType::NTF_ACC), DATA_TYPE_ACC, std::nullopt, 2);
    if (has(FeatureMaps::KRV_FEAT_GYRO))
      add(SourceKind::Samples, code(DataType::NTF_GYRO), DATA_TYPE_GYRO, std::nullopt, 2);
  }
  add(SourceKind::Gesture, code(DataType::NTF_GEST), DATA_TYPE_GEST, std::nullopt, 6);
  if (device.settings.impedance_channel_count) {
    // An even impedance channel count selects the extended notification code and an odd one the
    // plain code; the EEG device's 9 channels select NTF_IMPEDANCE.
    const bool extended = *device.settings.impedance_channel_count % 2 == 0;
    add(SourceKind::Impedance, extended ? code(DataType::NTF_IMPEDANCE_EXT) : code(DataType::NTF_IMPEDANCE),
        DATA_TYPE_IMPEDANCE, 3, 7);
  }
  return sources;
}

// ---------------------------------------------------------------- faults

enum class Emit { Normal, Duplicate, Corrupt };

struct Item {
  // logical is the package's place in its source's build order, which is not its index once losses
  // or resets have advanced the index.
  std::int64_t logical = -1;
  Emit emit = Emit::Normal;
  Bytes bytes;
  // Set only for BadCheck, and applied by send after framing.
  bool bad_check = false;
};

enum class FaultKind { SmallLoss, LargeLoss, Reorder, Duplicate, Reset, WrongLength, BadCheck };

struct Fault {
  FaultKind kind;
  // at is a logical package number within the fault window.
  std::int64_t at;
  std::int64_t size = 0;  // lost packages / jump / reorder distance
};

// Chooses fault positions per source, at least 8 packages apart.
std::vector<std::vector<Fault>> plan_faults(const std::vector<Source>& sources, const DeviceConfig& device,
                                            const Faults& f, std::int64_t window, Rng& rng) {
  std::vector<std::vector<Fault>> faults(sources.size());
  const bool impedance_present = device.settings.impedance_channel_count.has_value();
  // Plain streams have no frame check, so they get no BadCheck faults whatever the plan asks for.
  std::vector<std::pair<FaultKind, int>> wanted = {
      {FaultKind::SmallLoss, f.small_losses},
      {FaultKind::LargeLoss, f.large_losses},
      {FaultKind::Reorder, f.reorders},
      {FaultKind::Duplicate, f.duplicates},
      {FaultKind::Reset, f.index_resets},
      {FaultKind::WrongLength, f.wrong_lengths},
      {FaultKind::BadCheck, device.kind == StreamKind::Plain ? 0 : f.bad_checks}};
  for (std::size_t s = 0; s < sources.size(); ++s) {
    const Source& source = sources[s];
    const std::int64_t range = index_range(source.config.package_index_length);
    if (range == 1) continue;  // no index: nothing to check
    // Gesture and impedance sources only get faults that need no sample continuity.
    const bool index_only = source.kind == SourceKind::Gesture || source.kind == SourceKind::Impedance;
    // Faults that make a package wait for later ones; the impedance values a
    // package carries are then those at its acceptance, so they are left out
    // when impedance packages are sent.
    const bool may_delay = !impedance_present || source.kind == SourceKind::Impedance;
    std::vector<std::int64_t> free_positions;
    // Candidate positions are 3, 11, 19 and so on, kept while k + 5 < window; with window 40 these
    // are 3, 11, 19 and 27. Every fault takes one of them, so faults are at least 8 apart, and
    // once the positions run out the remaining requests are dropped.
    for (std::int64_t k = 3; k + 5 < window; k += 8) free_positions.push_back(k);
    std::shuffle(free_positions.begin(), free_positions.end(), rng);
    std::size_t next = 0;
    for (const auto& [kind, count] : wanted) {
      // A skipped fault still counts toward i but takes no position, leaving it for the next kind.
      for (int i = 0; i < count && next < free_positions.size(); ++i) {
        Fault fault{kind, free_positions[next], 0};
        switch (kind) {
          // Loss sizes are 1..99 when delay is allowed and 3..99 otherwise.
          case FaultKind::SmallLoss: fault.size = may_delay ? 1 + rng() % 99 : 3 + rng() % 97; break;
          case FaultKind::LargeLoss:
          case FaultKind::Reset:
            if (index_only || !may_delay) continue;
            // Beyond 100 ahead and more than 100 behind, so the packages wait and are then accepted as a run.
            fault.size = range == 256 ? 100 + rng() % 50 : 100 + rng() % (kind == FaultKind::Reset ? 60000 : 300);
            break;
          case FaultKind::Reorder:
            if (index_only || !may_delay) continue;
            // Reorder size 2 or 3 selects how many consecutive items are rotated in build_block.
            fault.size = 2 + rng() % 2;
            break;
          case FaultKind::WrongLength:
            if (index_only || source.kind == SourceKind::Imu || !may_delay) continue;
            break;
          case FaultKind::BadCheck:
            if (!may_delay && !index_only) continue;
            break;
          // Duplicate size 0 puts the copy right after the original and 1 puts it one item later;
          // index-only sources always get 0.
          case FaultKind::Duplicate: fault.size = index_only ? 0 : rng() % 2; break;
        }
        faults[s].push_back(fault);
        ++next;
      }
    }
  }
  return faults;
}

// ---------------------------------------------------------------- expected records

struct SlotAccumulator {
  // One accumulator per slot a source feeds; samples build up in channels until cut turns them
  // into records appended to out.
  LumetType slot = LumetType::DATA_TYPE_EEG;
  LumetRecord config;
  // Packages accounted for so far, accepted or lost, so that sample indices keep counting across
  // gaps.
  std::int64_t counter = 0;
  // Cumulative lost packages, stamped on every record cut afterwards.
  std::int64_t lost = 0;
  std::vector<std::vector<SampleValue>> channels;
  std::vector<ExpectedRecord>* out = nullptr;

  void cut() {
    // The reference channel is 0 when it is enabled in the mask or already holds samples (the
    // quaternion's w added by add_euler); otherwise it is the first enabled channel.
    std::size_t reference = 0;
    const bool channel0 = (config.channel_mask & 1U) || (!channels.empty() && !channels[0].empty());
    if (!channel0) {
      for (std::int64_t c = 1; c < config.channel_count; ++c) {
        if ((config.channel_mask >> c) & 1U) {
          reference = static_cast<std::size_t>(c);
          break;
        }
      }
    }
    const std::size_t min = static_cast<std::size_t>(config.min_package_sample_count);
    // A record is cut each time the reference channel holds at least min samples, taking up to min
    // from every channel; EEG with 10 samples per package and min 50 gives one record per five
    // packages.
    while (reference < channels.size() && channels[reference].size() >= min) {
      ExpectedRecord record;
      record.slot = slot;
      record.data_type = config.data_type;
      record.device_mac = config.device_mac;
      record.sample_rate = config.sample_rate;
      record.channel_count = config.channel_count;
      record.min_package_sample_count = config.min_package_sample_count;
      record.lost_package_count = lost;
      for (auto& channel : channels) {
        const std::size_t take = std::min(min, channel.size());
        record.channels.emplace_back(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(take));
        channel.erase(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(take));
      }
      out->push_back(std::move(record));
    }
  }

  void ensure_lists() {
    // One list per channel_count entry, including disabled channels, so that lists are indexed by
    // channel number.
    if (channels.empty()) channels.resize(static_cast<std::size_t>(config.channel_count));
  }

  // Points at one arrival's impedance values; eeg_channels places the ECG entry.
  struct Impedance {
    const std::vector<double>* impedance;
    const std::vector<double>* saturation;
    std::int64_t eeg_channels;
  };

  std::pair<double, double> impedance_of(std::int64_t channel, const Impedance& imp) const {
    // ECG samples take the entry just after the EEG channels, for example entry 8 with 8 EEG
    // channels and 9 impedance channels; other slots take their own channel number. Out of range,
    // including before any impedance package, gives zeros.
    const std::int64_t k = config.data_type == code(DataType::NTF_ECG) ? imp.eeg_channels : channel;
    if (k >= 0 && static_cast<std::size_t>(k) < imp.impedance->size())
      return {(*imp.impedance)[k], (*imp.saturation)[k]};
    return {0.0, 0.0};
  }

  // Lost packages before an accepted one (counted; filled below 100).
  void lose(std::int64_t packages, const Impedance& imp) {
    // A gap of zero or less, such as that between two packages with consecutive indices, changes
    // nothing.
    if (packages <= 0) return;
    lost += packages;
    // Only gaps under 100 packages get placeholder samples (raw 0, data 0, marked lost); larger
    // gaps are only counted. counter advances either way, so the next accepted sample indices
    // jump: with 10 samples per package, counter 20 and 2 lost, placeholders take indices 200 to
    // 219.
    if (packages < 100) {
      ensure_lists();
      const auto enabled = enabled_channels(config);
      for (std::int64_t n = 0; n < packages * config.package_sample_count; ++n) {
        const std::int64_t index = counter * config.package_sample_count + n;
        for (std::int64_t c : enabled) {
          const auto [impedance, saturation] = impedance_of(c, imp);
          channels[c].push_back({stamp(index, config.sample_rate), c, index, 0, 0.0, impedance, saturation, true});
        }
      }
    }
    counter += packages;
  }

  void accept(const std::vector<std::vector<Value>>& values, const Impedance& imp) {
    ensure_lists();
    const auto enabled = enabled_channels(config);
    for (std::size_t n = 0; n < values.size(); ++n) {
      // Sample index is counter times samples per package plus the row, so package 3 with 10
      // samples starts at index 30.
      const std::int64_t index = counter * config.package_sample_count + static_cast<std::int64_t>(n);
      // A motion package carries its axes whatever channel count a changed configuration names.
      for (std::size_t i = 0; i < std::min(enabled.size(), values[n].size()); ++i) {
        const std::int64_t c = enabled[i];
        const auto [impedance, saturation] = impedance_of(c, imp);
        channels[c].push_back({stamp(index, config.sample_rate), c, index, values[n][i].raw, values[n][i].data,
                               impedance, saturation, false});
      }
    }
    // One accepted package; lose covers the gaps.
    counter += 1;
  }
};

std::int64_t forward(std::int64_t from, std::int64_t to, std::int64_t range) {
  // Forward distance from `from` to `to` around the index range: with range 65536, from 65534 to 1
  // gives 3. The double modulo keeps negative differences positive.
  return ((to - from) % range + range) % range;
}

// ---------------------------------------------------------------- framing

// The frame checks, bit by bit from their definitions (not the decoder's
// tables): CRC-8 with polynomial 0x07 and initial value 0, and the
// CRC-16/MODBUS value (reflected polynomial 0xA001, initial 0xFFFF).
std::uint8_t check8(std::span<const std::uint8_t> payload) {
  std::uint8_t crc = 0;
  for (std::uint8_t byte : payload) {
    crc ^= byte;
    // MSB-first shifting, unreflected.
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

std::uint16_t modbus16(std::span<const std::uint8_t> payload) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t byte : payload) {
    crc ^= byte;
    // LSB-first shifting with the reflected polynomial.
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<std::uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
  }
  return crc;
}

Bytes frame_of(StreamKind kind, std::uint8_t marker, const Bytes& payload) {
  // Concatenated frames always use the 0x55 marker; only universal frames take the marker given.
  return kind == StreamKind::Universal ? universal_frame(marker, payload) : concatenated_frame(payload);
}

Bytes junk_bytes(StreamKind kind, Rng& rng) {
  // The 0xAA marker appears only in universal streams; each pattern is something the frame scanner
  // has to step over.
  const std::uint8_t marker = kind == StreamKind::Universal && (rng() & 1) ? 0xAA : 0x55;
  switch (rng() % 4) {
    // Lengths 0 and 1 are below the 2-byte payload minimum that the frame builders below enforce.
    case 0: return {marker, 0x00};                                             // length 0
    case 1: return {marker, 0x01, 0x10, 0x33};                                 // length 1
    case 2: return {0x56, 0x13, 0x00};                                         // not a marker
    default: return {marker, 0x04, 0x10, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x00};  // wrong check value
  }
}

}  // namespace

core::records::LumetRecord template_record(const std::string& mac, const TemplateLayout& layout) {
  // Copies the layout into a record; fields the layout does not name keep their defaults.
  LumetRecord c;
  c.device_mac = mac;
  c.data_type = layout.type;
  c.sample_rate = layout.rate;
  c.channel_count = layout.channels;
  c.channel_mask = layout.mask;
  c.resolution_bits = layout.bits;
  c.resolution_signed = layout.is_signed;
  c.package_sample_count = layout.samples_per_package;
  c.min_package_sample_count = layout.samples_per_record;
  c.k = layout.k;
  c.package_index_length = layout.index_length;
  return c;
}

Bytes concatenated_frame(const Bytes& payload) {
  // The length fits in one byte and a payload needs at least 2 bytes, so 2..255 is accepted and
  // anything else throws.
  if (payload.size() < 2 || payload.size() > 255) throw std::logic_error("generator: payload does not fit a frame");
  Bytes frame;
  frame.reserve(payload.size() + 3);
  frame.push_back(0x55);
  frame.push_back(static_cast<std::uint8_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  // The CRC-8 covers the payload only, not the marker or the length; a 7-byte payload makes a
  // 10-byte frame.
  frame.push_back(check8(payload));
  return frame;
}

Bytes universal_frame(std::uint8_t marker, const Bytes& payload) {
  // Same bounds as the concatenated frame; the frame is payload + 4 bytes long, which
  // generate_stream relies on when it recognises responses.
  if (payload.size() < 2 || payload.size() > 255) throw std::logic_error("generator: payload does not fit a frame");
  Bytes frame;
  frame.reserve(payload.size() + 4);
  frame.push_back(marker);
  frame.push_back(static_cast<std::uint8_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  // The Modbus value goes out most significant byte first.
  const std::uint16_t check = modbus16(payload);
  frame.push_back(static_cast<std::uint8_t>(check >> 8));
  frame.push_back(static_cast<std::uint8_t>(check & 0xFF));
  return frame;
}

// ---------------------------------------------------------------- devices

namespace {

constexpr double kEegK = 0.000536441802978516;
constexpr double kNewEmgK = 0.47683721504655063 / 6;
constexpr double kOldEmgK = 1375000.0 / 1200 / 127;

DeviceConfig base_device(StreamKind kind, std::initializer_list<core::decoding::FeatureMaps> bits) {
  // PPG and SpO2 switches start on, so the PPG feature alone decides whether those sources exist.
  DeviceConfig device;
  device.kind = kind;
  device.settings.feature_map = features(bits);
  device.settings.ppg_switch_on = true;
  device.settings.spo2_switch_on = true;
  // Framed streams also carry the CONCAT_BLE feature bit.
  if (kind != StreamKind::Plain)
    device.settings.feature_map |= static_cast<std::uint64_t>(core::decoding::FeatureMaps::KRV_FEAT_CONCAT_BLE);
  return device;
}

}  // namespace

void DeviceConfig::install(core::decoding::DecoderCore& decoder) const {
  // The lock is held across all slots, so the decoder sees the whole set replaced together.
  auto locked = decoder.lock();
  for (std::size_t i = 0; i < core::decoding::kTemplateCount; ++i) {
    // Every slot is replaced, and a slot without a template gets a default record, so nothing from
    // an earlier device survives; clear then runs under the same lock.
    auto state = std::make_shared<core::decoding::TemplateState>(templates[i].value_or(core::records::LumetRecord{}));
    locked->replace_slot(static_cast<LumetType>(i), std::move(state));
  }
  locked->clear();
}

DeviceConfig eeg_device(StreamKind kind) {
  using enum LumetType;
  using F = core::decoding::FeatureMaps;
  // EEG uses 8 signed 24-bit channels, 10 samples per package and records of 50; ECG shares the
  // scale. The impedance template enables only channel 8 and has resolution 0.
  DeviceConfig d = base_device(kind, {F::KRV_FEAT_EEG, F::KRV_FEAT_ECG, F::KRV_FEAT_IMPEDANCE});
  put(d, DATA_TYPE_EEG, make_template(d.mac, code(DataType::NTF_EEG), 500, 8, 0xFF, 24, 1, 10, 50, kEegK));
  put(d, DATA_TYPE_ECG, make_template(d.mac, code(DataType::NTF_ECG), 500, 1, 0x1, 24, 1, 10, 25, kEegK));
  d.settings.impedance_channel_count = 9;
  put(d, DATA_TYPE_IMPEDANCE, make_template(d.mac, code(DataType::NTF_IMPEDANCE), 500, 9, 1u << 8, 0, 0, 1, 1, 1.0));
  return d;
}

DeviceConfig emg_device(StreamKind kind) {
  using enum LumetType;
  using F = core::decoding::FeatureMaps;
  DeviceConfig d = base_device(kind, {F::KRV_FEAT_EMG, F::KRV_FEAT_GEST});
  // EMG uses resolution 0 (exponent-coded words), with 8 samples per package in plain streams and
  // 15 in framed ones.
  const std::int64_t psc = kind == StreamKind::Plain ? 8 : 15;
  put(d, DATA_TYPE_EMG, make_template(d.mac, code(DataType::NTF_EMG), 500, 8, 0xFF, 0, 0, psc, 24, kNewEmgK));
  put(d, DATA_TYPE_GEST, make_template(d.mac, code(DataType::NTF_GEST), 500 / 32.0, 1, 0x1, 8, 0, 1, 1, 1.0));
  return d;
}

DeviceConfig old_emg_device() {
  using enum LumetType;
  using F = core::decoding::FeatureMaps;
  DeviceConfig d = base_device(StreamKind::Plain, {F::KRV_FEAT_EMG, F::KRV_FEAT_GEST});
  // Resolution 7 and a 1-byte index for both templates, so headers are 2 bytes and index ranges
  // 256.
  put(d, DATA_TYPE_EMG, make_template(d.mac, code(DataType::NTF_EMG), 500, 8, 0xFF, 7, 0, 16, 16, kOldEmgK, 1));
  put(d, DATA_TYPE_GEST, make_template(d.mac, code(DataType::NTF_GEST), 500 / 32.0, 1, 0x1, 8, 0, 1, 1, 1.0, 1));
  return d;
}

DeviceConfig imu_device(StreamKind kind, bool quaternion) {
  using enum LumetType;
  using F = core::decoding::FeatureMaps;
  DeviceConfig d = base_device(kind, {F::KRV_FEAT_IMU});
  d.settings.contains_qat6 = quaternion;
  // The quaternion mask 14 enables channels 1 to 3 (x, y, z); channel 0 is filled with w by
  // add_euler. The Euler template has no index, and with the IMU feature it feeds only the derived
  // Euler records.
  put(d, DATA_TYPE_ACC, make_template(d.mac, code(DataType::NTF_ACC), 100, 3, 0xFF, 16, 1, 2, 10, 1.0 / 8192));
  put(d, DATA_TYPE_GYRO, make_template(d.mac, code(DataType::NTF_GYRO), 100, 3, 0xFF, 16, 1, 2, 10, 1.0 / 16.4));
  put(d, DATA_TYPE_QUATERNION,
      make_template(d.mac, code(DataType::NTF_QUATERNION), 100, 4, 14, 31, 1, 2, 10, core::decoding::QUAT_SCALE));
  put(d, DATA_TYPE_EULER, make_template(d.mac, code(DataType::NTF_EULER_DATA), 100, 3, 0x7, 0, 0, 2, 10, 1.0, 0));
  return d;
}

DeviceConfig motion_device(StreamKind kind) {
  using enum LumetType;
  using F = core::decoding::FeatureMaps;
  DeviceConfig d =
      base_device(kind, {F::KRV_FEAT_EULER, F::KRV_FEAT_QUAT, F::KRV_FEAT_ACC, F::KRV_FEAT_GYRO, F::KRV_FEAT_MAGANG});
  // Every template here has a 1-byte index; Euler and quaternion carry floats, ACC signed
  // little-endian words and GYRO unsigned big-endian words. MAG_ANGLE gets its source whenever its
  // template exists.
  put(d, DATA_TYPE_EULER, make_template(d.mac, code(DataType::NTF_EULER_DATA), 40, 3, 0x7, 32, 0, 1, 1, 1.0, 1));
  put(d, DATA_TYPE_ZENTOR_QUAT, make_template(d.mac, code(DataType::NTF_QUATERNION), 40, 4, 0xF, 32, 0, 1, 1, 1.0, 1));
  put(d, DATA_TYPE_ACC, make_template(d.mac, code(DataType::NTF_ACC), 40, 3, 0x7, 31, 1, 1, 1, 1.0 / 65536, 1));
  put(d, DATA_TYPE_GYRO, make_template(d.mac, code(DataType::NTF_GYRO), 40, 3, 0x7, 33, 0, 1, 1, 1.0 / 65536, 1));
  put(d, DATA_TYPE_MAG_ANGLE, make_template(d.mac, code(DataType::NTF_MAG_ANGLE_DATA), 40, 1, 0x1, 8, 0, 1, 1, 1.0));
  return d;
}

DeviceConfig ppg_device(StreamKind kind) {
  using enum LumetType;
  using F = core::decoding::FeatureMaps;
  DeviceConfig d = base_device(kind, {F::KRV_FEAT_PPG, F::KRV_FEAT_BRTH});
  // PPG has 2 unsigned 24-bit channels; its mask 0xFF is bounded by channel_count, so only
  // channels 0 and 1 are enabled.
  put(d, DATA_TYPE_PPG, make_template(d.mac, code(DataType::NTF_PPG), 50, 2, 0xFF, 24, 0, 5, 10, 1.0));
  put(d, DATA_TYPE_SPO2, make_template(d.mac, code(DataType::NTF_SPO2), 1, 2, 0x3, 17, 0, 1, 1, 1.0));
  put(d, DATA_TYPE_BRTH, make_template(d.mac, code(DataType::NTF_BRTH), 25, 1, 0x1, 12, 0, 5, 1, 0.5));
  return d;
}

DeviceConfig ecg_brth_device(StreamKind kind) {
  using enum LumetType;
  using F = core::decoding::FeatureMaps;
  DeviceConfig d = base_device(kind, {F::KRV_FEAT_ECG, F::KRV_FEAT_BRTH});
  put(d, DATA_TYPE_ECG, make_template(d.mac, code(DataType::NTF_ECG), 250, 1, 0x1, 24, 1, 10, 25, kEegK));
  put(d, DATA_TYPE_BRTH, make_template(d.mac, code(DataType::NTF_BRTH), 25, 1, 0x1, 12, 0, 5, 1, 0.5));
  return d;
}

std::vector<DeviceConfig> all_devices(StreamKind kind) {
  std::vector<DeviceConfig> devices = {eeg_device(kind),       emg_device(kind),    imu_device(kind, false),
                                       imu_device(kind, true), motion_device(kind), ppg_device(kind)};
  // The old EMG layout is offered only as a plain stream.
  if (kind == StreamKind::Plain) devices.push_back(old_emg_device());
  return devices;
}

namespace {

// Impedance comes with the EEG, seldom: a package every 0.1 s.
constexpr double kImpedancePeriod = 0.1;
// Faults of one package reach at most 3 places on (a reorder of 3, a duplicate
// 2 on), so a block of 8 packages holds each fault that falls in it.
constexpr std::int64_t kBlock = 8;

// Seconds between two packages of a source, at its sample clock.
double package_period(const Source& source) {
  // EEG with 10 samples per package at 500 Hz gives 0.02 s; a gesture package is one sample, so at
  // 15.625 Hz it is 0.064 s.
  const double rate = source.config.sample_rate;
  if (source.kind == SourceKind::Impedance) return kImpedancePeriod;
  const double samples =
      source.kind == SourceKind::Gesture ? 1.0 : static_cast<double>(source.config.package_sample_count);
  // Written with negations so that a NaN rate also throws.
  if (!(rate > 0.0) || !(samples >= 1.0) || !std::isfinite(rate))
    throw std::invalid_argument("generator: a live stream needs a positive rate and samples per package");
  return samples / rate;
}

struct Arrival {
  // The impedance values current when the package arrived, copied so that later impedance packages
  // do not change them.
  std::int64_t logical;
  std::vector<double> impedance, saturation;
};

// One source of a stream: its packages in blocks, the order they leave in, and
// the records its accepted packages make.
struct SourceRun {
  Source source;
  std::vector<Fault> faults;
  // Index range of the source's template, 1 when it has no index.
  std::int64_t range = 1;
  std::int64_t index = 0;        // carried by the next package built
  std::int64_t built = 0;        // packages built so far
  std::int64_t block_start = 0;  // logical number of the block's first package
  std::vector<Package> block;
  std::deque<Item> pending;   // the block's items not yet sent, in their order
  std::int64_t position = 0;  // of the next item sent, on the source's clock
  // The item at position p is due at first_due + p * step.
  double first_due = 0.0, step = 0.0;
  std::multimap<std::int64_t, Bytes> before;  // stray frames sent ahead of the item at a position
  std::vector<Arrival> arrivals;              // the block's packages that arrived whole, in arrival order
  // One per slot of the source, in the same order as the package parts.
  std::vector<SlotAccumulator> accumulators;
  // Empty until the first package is accepted, so that package reports no loss.
  std::optional<std::int64_t> last;  // index of the last accepted package
};

}  // namespace

struct LiveStream::Impl {
  // Copies of the device and the plan, kept for the whole stream.
  DeviceConfig device;
  StreamPlan plan;
  Rng rng;
  std::vector<SourceRun> runs;
  // Expected records per slot, filled by the accumulators through their out pointers.
  std::array<std::vector<ExpectedRecord>, core::decoding::kTemplateCount> records;
  // Fed by add_euler from quaternion samples, never directly by a source.
  SlotAccumulator euler;
  std::vector<double> impedance, saturation;  // the latest impedance package's values
  std::int64_t eeg_channels = 0;
  bool finished = false;
  std::size_t held_samples = 0;  // in `records`
  std::size_t dropped = 0;

  Impl(const DeviceConfig& d, const StreamPlan& p) : device(d), plan(p), rng(p.seed) {
    using enum LumetType;
    // A live stream may have no package bound; a non-live one needs at least one package per
    // source.
    if (!plan.live && plan.packages_per_type < 1)
      throw std::invalid_argument("generator: packages_per_type must be > 0");
    std::vector<Source> sources = sources_of(device);
    const std::int64_t window = std::max<std::int64_t>(0, plan.packages_per_type);
    // All draws come from one generator in a fixed order (faults, start indices, stray frames,
    // then packages), so changing that order changes every stream made from a seed.
    std::vector<std::vector<Fault>> faults = plan_faults(sources, device, plan.faults, window, rng);
    eeg_channels = slot_of(device, DATA_TYPE_EEG) ? slot_of(device, DATA_TYPE_EEG)->channel_count : 0;
    euler.slot = DATA_TYPE_EULER;
    if (slot_of(device, DATA_TYPE_EULER)) euler.config = *slot_of(device, DATA_TYPE_EULER);
    euler.out = &records[static_cast<std::size_t>(DATA_TYPE_EULER)];
    runs.resize(sources.size());
    for (std::size_t s = 0; s < sources.size(); ++s) {
      SourceRun& run = runs[s];
      run.source = std::move(sources[s]);
      run.faults = std::move(faults[s]);
      run.range = index_range(run.source.config.package_index_length);
      // A start index from the plan is keyed by the source's first slot and reduced into its
      // range, with negatives wrapping: -1 with range 256 gives 255.
      const auto first = plan.first_indices.find(static_cast<int>(run.source.slots.front()));
      if (first != plan.first_indices.end()) {
        run.index = ((first->second % run.range) + run.range) % run.range;
      } else {
        // Starting half a window below the range makes the index wrap mid-window: range 256 and
        // window 40 start at 236 and wrap at logical package 20.
        run.index = plan.faults.start_near_wrap ? run.range - std::min<std::int64_t>(run.range, window / 2)
                                                : static_cast<std::int64_t>(rng() % run.range);
      }
      if (plan.live) {
        // Live streams run on real seconds, and a source's first package is due one period in.
        run.step = package_period(run.source);
        run.first_due = run.step;
      } else {  // a test stream interleaves its sources by their periods
        // Non-live streams use abstract ticks: the step is period times 4, and first_due s
        // staggers the sources so that equal due times are rare.
        run.step = static_cast<double>(run.source.period * 4);
        run.first_due = static_cast<double>(s);
      }
      for (LumetType slot : run.source.slots) {
        SlotAccumulator acc;
        acc.slot = slot;
        // sources_of only lists slots that have templates, so this dereference holds.
        acc.config = *slot_of(device, slot);
        acc.out = &records[static_cast<std::size_t>(slot)];
        run.accumulators.push_back(acc);
      }
    }
    // Stray frames, each ahead of a package in the fault window.
    auto place = [&](const Bytes& frame) {
      // Each stray frame goes to a random source at a random position in the fault window and is
      // sent just before that source's item at the position; the multimap allows several per
      // position.
      if (runs.empty() || window == 0) return;
      SourceRun& run = runs[rng() % runs.size()];
      run.before.emplace(static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(window)), frame);
    };
    if (device.kind != StreamKind::Plain) {
      for (int j = 0; j < plan.faults.junk; ++j) place(junk_bytes(device.kind, rng));
    }
    if (device.kind == StreamKind::Universal) {
      for (int j = 0; j < plan.faults.responses; ++j) {
        // Random 2..31-byte payloads framed with the 0xAA marker; generate_stream expects to
        // recover exactly these as responses.
        Bytes payload(2 + rng() % 30);
        for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
        place(universal_frame(0xAA, payload));
      }
    }
  }

  // A live stream is never exhausted.
  bool exhausted(const SourceRun& run) const { return !plan.live && run.built >= plan.packages_per_type; }

  // The next block of a source's packages, in the order they leave: the kBlock
  // packages around a fault together, else one at a time, so that the records
  // of what was sent complete at once.
  void build_block(std::size_t s) {
    SourceRun& run = runs[s];
    // Blocks start at multiples of kBlock, and a block holding a fault has 8 packages; since fault
    // positions are 3 plus a multiple of 8, a fault and the items it moves stay inside one block.
    const bool faulty = run.built % kBlock == 0 &&
                        std::any_of(run.faults.begin(), run.faults.end(),
                                    [&](const Fault& f) { return f.at >= run.built && f.at < run.built + kBlock; });
    std::int64_t size = faulty ? kBlock : 1;
    // The last block of a non-live stream is cut short at packages_per_type.
    if (!plan.live) size = std::min(size, plan.packages_per_type - run.built);
    run.block_start = run.built;
    run.block.assign(static_cast<std::size_t>(size), Package{});
    for (std::int64_t k = 0; k < size; ++k) {
      const std::int64_t logical = run.built + k;
      for (const Fault& fault : run.faults) {
        const bool jump =
            fault.kind == FaultKind::SmallLoss || fault.kind == FaultKind::LargeLoss || fault.kind == FaultKind::Reset;
        // A loss or reset advances the index before the package is built, so the skipped packages
        // are never built: with index 10 and a loss of 4 at logical 3, package 3 carries 14.
        if (jump && fault.at == logical) run.index += fault.size;
      }
      Package& package = run.block[static_cast<std::size_t>(k)];
      package.index = run.index % run.range;
      switch (run.source.kind) {
        case SourceKind::Samples:
        case SourceKind::Imu: build_sample_package(run.source, device, package, rng); break;
        case SourceKind::Gesture: build_gesture_package(run.source, package, rng); break;
        case SourceKind::Impedance: build_impedance_package(run.source, device, package, rng); break;
      }
      run.index = (run.index + 1) % run.range;
    }
    std::vector<Item> own;
    // Items start in build order and are then rearranged by the block's faults.
    for (std::int64_t k = 0; k < size; ++k)
      own.push_back({run.built + k, Emit::Normal, run.block[static_cast<std::size_t>(k)].bytes, false});
    for (const Fault& fault : run.faults) {
      if (fault.at < run.built || fault.at >= run.built + size) continue;
      // Only one fault falls in a block, so the matching normal item is found in its built place.
      auto at = std::find_if(own.begin(), own.end(),
                             [&](const Item& i) { return i.logical == fault.at && i.emit == Emit::Normal; });
      switch (fault.kind) {
        case FaultKind::Duplicate: {
          Item copy = *at;
          copy.emit = Emit::Duplicate;
          // The copy is marked as a duplicate, so send never records it as an arrival.
          own.insert(at + 1 + fault.size, copy);
          break;
        }
        case FaultKind::Reorder:
          // The package `size - 1` places later arrives before this one.
          std::rotate(at, at + fault.size - 1, at + fault.size);
          break;
        case FaultKind::WrongLength:
          at->emit = Emit::Corrupt;
          // An extra zero byte breaks the package's length; the item is corrupt, so no arrival is
          // recorded.
          at->bytes.push_back(0x00);
          break;
        case FaultKind::BadCheck:
          at->emit = Emit::Corrupt;
          at->bad_check = true;
          break;
        default: break;
      }
    }
    run.built += size;
    // Positions count items, so an inserted duplicate delays every later item of the block by one
    // slot, and each block restarts at its first logical number.
    run.position = run.block_start;
    run.pending.assign(std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  }

  // The source whose next item is due first; none when every source has ended.
  std::optional<std::size_t> next_source() {
    std::optional<std::size_t> best;
    double best_due = 0.0;
    for (std::size_t s = 0; s < runs.size(); ++s) {
      SourceRun& run = runs[s];
      if (run.pending.empty()) {
        if (exhausted(run)) continue;
        build_block(s);
      }
      const double due = run.first_due + static_cast<double>(run.position) * run.step;
      if (!best || due < best_due) {
        best = s;
        best_due = due;
      }
    }
    return best;
  }

  void send(std::size_t s, std::vector<Piece>& out) {
    SourceRun& run = runs[s];
    const double due = run.first_due + static_cast<double>(run.position) * run.step;
    // Stray frames for this position go out first, with the same due time, and are erased so that
    // they are sent only once.
    for (auto [at, end] = run.before.equal_range(run.position); at != end; ++at) out.push_back({due, at->second});
    run.before.erase(run.position);
    Item item = std::move(run.pending.front());
    run.pending.pop_front();
    run.position += 1;
    // Only whole items count as arrivals. An impedance package updates the latest values before
    // its arrival copies them, so it carries its own values.
    if (item.emit == Emit::Normal) {
      const Package& package = run.block[static_cast<std::size_t>(item.logical - run.block_start)];
      if (run.source.kind == SourceKind::Impedance) {
        impedance = package.impedance;
        saturation = package.saturation;
      }
      run.arrivals.push_back({item.logical, impedance, saturation});
    }
    if (device.kind == StreamKind::Plain) {
      // Plain streams send each payload as its own piece.
      out.push_back({due, std::move(item.bytes)});
    } else {
      Bytes frame = frame_of(device.kind, 0x55, item.bytes);
      // XOR with 0x5A changes the last byte, which is part of the CRC-8 or Modbus check, so the
      // frame fails its check.
      if (item.bad_check) frame.back() ^= 0x5A;
      out.push_back({due, std::move(frame)});
    }
    // The block's records are worked out only once its last item is out, because reordered items
    // may still be on their way.
    if (run.pending.empty()) complete_block(run);
  }

  // The records of a block's accepted packages, in index order.
  void complete_block(SourceRun& run) {
    using enum LumetType;
    // Record counts before this block, so that only the new records add to held_samples.
    std::array<std::size_t, core::decoding::kTemplateCount> before;
    for (std::size_t slot = 0; slot < records.size(); ++slot) before[slot] = records[slot].size();
    // Sorting by logical number puts the packages in index order, the order in which they are
    // accepted.
    std::sort(run.arrivals.begin(), run.arrivals.end(),
              [](const Arrival& a, const Arrival& b) { return a.logical < b.logical; });
    for (const Arrival& arrival : run.arrivals) {
      const Package& package = run.block[static_cast<std::size_t>(arrival.logical - run.block_start)];
      const SlotAccumulator::Impedance imp{&arrival.impedance, &arrival.saturation, eeg_channels};
      // Loss comes from the index gap since the last accepted package: last 65535 and index 2 with
      // range 65536 give forward 3, so 2 lost.
      const std::int64_t lost = run.last ? forward(*run.last, package.index, run.range) - 1 : 0;
      run.last = package.index;
      for (std::size_t part = 0; part < run.accumulators.size(); ++part) {
        SlotAccumulator& acc = run.accumulators[part];
        // Every part of a combined package shares the same loss.
        acc.lose(lost, imp);
        switch (run.source.kind) {
          case SourceKind::Samples:
          case SourceKind::Imu: acc.accept(package.parts[part], imp); break;
          case SourceKind::Gesture: {
            // The counter advances before the index is taken, so the first package gets index
            // samples-per-package rather than 0. Reassigning the channels discards any
            // placeholders lose added, and each package leaves only its own sample.
            acc.counter += 1;
            const std::int64_t index = acc.counter * acc.config.package_sample_count;
            acc.channels.assign(1, {});
            const auto& g = package.gesture;
            acc.channels[0].push_back(
                {static_cast<std::int64_t>(static_cast<double>(index) * (1000.0 / acc.config.sample_rate)), 0, index,
                 g[1], static_cast<double>(g[0]), static_cast<double>(g[2]), static_cast<double>(g[3]), false});
            break;
          }
          case SourceKind::Impedance: {
            acc.counter += 1;
            const std::int64_t index = acc.counter * acc.config.package_sample_count;
            const double interval = acc.config.sample_rate > 0 ? 1000.0 / acc.config.sample_rate : 0.0;
            acc.channels.assign(package.impedance.size(), {});
            for (std::size_t c = 0; c < package.impedance.size(); ++c) {
              // Non-finite values are reported as 0. Each channel's sample has saturation
              // truncated as raw and the impedance as both data and impedance; a 500 Hz template
              // gives 2 ms per index.
              const double i = std::isfinite(package.impedance[c]) ? package.impedance[c] : 0.0;
              const double sat = std::isfinite(package.saturation[c]) ? package.saturation[c] : 0.0;
              acc.channels[c].push_back({static_cast<std::int64_t>(static_cast<double>(index) * interval),
                                         static_cast<std::int64_t>(c), index, static_cast<std::int64_t>(sat), i, i, sat,
                                         false});
            }
            break;
          }
        }
        // add_euler must run before cut: it finds new x, y, z samples by how far channel 0 lags
        // channel 1, and cut would remove them. The w it adds also makes channel 0 the reference.
        if (acc.slot == DATA_TYPE_QUATERNION) add_euler(acc);
        acc.cut();
        if (acc.slot == DATA_TYPE_QUATERNION) euler.cut();
      }
    }
    run.arrivals.clear();
    for (std::size_t slot = 0; slot < records.size(); ++slot) {
      // Only samples in records added by this block are counted.
      for (std::size_t r = before[slot]; r < records[slot].size(); ++r) held_samples += samples_of(records[slot][r]);
    }
    hold();
  }

  static std::size_t samples_of(const ExpectedRecord& record) {
    std::size_t samples = 0;
    for (const auto& channel : record.channels) samples += channel.size();
    return samples;
  }

  // Keeps the records within their bound, dropping the oldest of the slot that holds the most.
  void hold() {
    // kept_samples 0 means no bound. The victim is the slot holding the most records, the first
    // such slot on ties, and its oldest record is dropped.
    while (plan.kept_samples > 0 && held_samples > plan.kept_samples) {
      auto largest = std::max_element(records.begin(), records.end(),
                                      [](const auto& a, const auto& b) { return a.size() < b.size(); });
      held_samples -= samples_of(largest->front());
      largest->erase(largest->begin());
      ++dropped;
    }
  }

  // w and the Euler angles for every quaternion sample that has none yet, placeholders included.
  void add_euler(SlotAccumulator& acc) {
    // Three angle channels: roll, pitch and yaw.
    if (euler.channels.size() < 3) euler.channels.resize(3);
    const auto& xs = acc.channels[1];
    for (std::size_t i = acc.channels[0].size(); i < xs.size(); ++i) {
      // x, y and z are channels 1 to 3; w is derived as sqrt(1 - x² - y² - z²) and set to 0 when
      // rounding makes that negative.
      const double x = xs[i].data, y = acc.channels[2][i].data, z = acc.channels[3][i].data;
      const double tt = ((1.0 - x * x) - y * y) - z * z;
      const double w = tt > 0.0 ? std::sqrt(tt) : 0.0;
      // Clamping keeps asin defined when rounding pushes its argument just past ±1.
      const double v = std::clamp(2 * (w * y - z * x), -1.0, 1.0);
      // Angles are in degrees; a placeholder with x = y = z = 0 gives w 1 and all three angles 0,
      // and stays marked lost.
      const double angles[3] = {std::atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y)) * 180 / std::numbers::pi,
                                std::asin(v) * 180 / std::numbers::pi,
                                std::atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z)) * 180 / std::numbers::pi};
      acc.channels[0].push_back({xs[i].time_stamp_ms, 0, xs[i].sample_index, 0, w, 0.0, 0.0, xs[i].is_lost});
      for (int a = 0; a < 3; ++a) {
        euler.channels[a].push_back(
            {xs[i].time_stamp_ms, a, xs[i].sample_index, 0, angles[a], 0.0, 0.0, xs[i].is_lost});
      }
    }
  }
};

LiveStream::LiveStream(const DeviceConfig& device, const StreamPlan& plan)
    : impl_(std::make_unique<Impl>(device, plan)) {}
// Defaulted here, where Impl is complete, which std::unique_ptr needs to destroy it.
LiveStream::~LiveStream() = default;
LiveStream::LiveStream(LiveStream&&) noexcept = default;
LiveStream& LiveStream::operator=(LiveStream&&) noexcept = default;

std::size_t LiveStream::advance(double until, std::size_t limit, std::vector<Piece>& out) {
  // Sends items due at or before until, at most limit of them, and returns how many were sent;
  // after finish it sends nothing.
  std::size_t sent = 0;
  if (impl_->finished) return 0;
  while (sent < limit) {
    // next_source may build blocks and draw random numbers even when nothing ends up being sent.
    const std::optional<std::size_t> s = impl_->next_source();
    if (!s) break;
    const SourceRun& run = impl_->runs[*s];
    if (run.first_due + static_cast<double>(run.position) * run.step > until) break;
    impl_->send(*s, out);
    ++sent;
  }
  return sent;
}

// Completes blocks that had arrivals but whose last items were never sent, so received packages
// still produce records; items still pending stay unsent, and partial records below their minimum
// are not cut. Repeated calls do nothing.
void LiveStream::finish() {
  if (impl_->finished) return;
  impl_->finished = true;
  for (SourceRun& run : impl_->runs) {
    if (!run.arrivals.empty()) impl_->complete_block(run);
  }
}

std::array<std::vector<ExpectedRecord>, core::decoding::kTemplateCount> LiveStream::take_records(
    std::size_t most_samples) {
  std::array<std::vector<ExpectedRecord>, core::decoding::kTemplateCount> out;
  std::size_t taken = 0;
  // Whole records are moved from the front of each slot in slot order until most_samples is
  // reached. The check runs before each record, so the last record taken can overshoot: with
  // records of 60 and most_samples 100, two are taken.
  for (std::size_t slot = 0; slot < out.size() && taken < most_samples; ++slot) {
    auto& held = impl_->records[slot];
    std::size_t count = 0;
    while (count < held.size() && taken < most_samples) taken += Impl::samples_of(held[count++]);
    out[slot].assign(std::make_move_iterator(held.begin()), std::make_move_iterator(held.begin() + count));
    held.erase(held.begin(), held.begin() + count);
  }
  // Clamped so that held_samples cannot go below zero.
  impl_->held_samples -= std::min(impl_->held_samples, taken);
  return out;
}

std::size_t LiveStream::records_left() const {
  std::size_t left = 0;
  for (const auto& slot : impl_->records) left += slot.size();
  return left;
}

std::size_t LiveStream::records_dropped() const { return impl_->dropped; }

// The index each source's next package will carry, keyed like StreamPlan::first_indices so that a
// new stream can continue from it.
std::map<int, std::int64_t> LiveStream::next_indices() const {
  std::map<int, std::int64_t> out;
  for (const SourceRun& run : impl_->runs) {
    std::int64_t index = run.index;
    // Built but unsent items go out first next time, so the lowest pending logical package's index
    // is the next one.
    if (!run.pending.empty()) {  // what was built but never sent goes out first next time
      const auto first = std::min_element(run.pending.begin(), run.pending.end(),
                                          [](const Item& a, const Item& b) { return a.logical < b.logical; });
      index = run.block[static_cast<std::size_t>(first->logical - run.block_start)].index;
    }
    out[static_cast<int>(run.source.slots.front())] = index;
  }
  return out;
}

// Payload sizes without framing, from one package per source built with a fixed seed; every slot
// of the IMU source maps to the combined package's size.
std::map<int, std::size_t> package_sizes(const DeviceConfig& device) {
  std::map<int, std::size_t> out;
  Rng rng(1);
  for (const Source& source : sources_of(device)) {
    Package package;
    switch (source.kind) {
      case SourceKind::Samples:
      case SourceKind::Imu: build_sample_package(source, device, package, rng); break;
      case SourceKind::Gesture: build_gesture_package(source, package, rng); break;
      case SourceKind::Impedance: build_impedance_package(source, device, package, rng); break;
    }
    for (LumetType slot : source.slots) out[static_cast<int>(slot)] = package.bytes.size();
  }
  return out;
}

GeneratedStream generate_stream(const DeviceConfig& device, const StreamPlan& plan) {
  StreamPlan whole = plan;
  // Non-live, so packages_per_type bounds the stream and the loop below ends.
  whole.live = false;
  LiveStream stream(device, whole);
  std::vector<LiveStream::Piece> pieces;
  // An infinite horizon and no limit; the loop stops once every source is exhausted.
  while (stream.advance(std::numeric_limits<double>::infinity(), std::numeric_limits<std::size_t>::max(), pieces) > 0) {
  }
  stream.finish();
  GeneratedStream out;
  out.records = stream.take_records();
  if (device.kind == StreamKind::Universal) {
    // The responses in stream order.
    for (const LiveStream::Piece& piece : pieces) {
      const Bytes& frame = piece.bytes;
      // A response must start with 0xAA, have a length byte matching the frame size, and carry a
      // valid big-endian Modbus check. Data frames use 0x55, and the 0xAA junk fragments fail the
      // length test.
      if (frame.size() >= 4 && frame[0] == 0xAA && frame[1] + 4u == frame.size() &&
          modbus16(std::span(frame).subspan(2, frame[1])) == ((frame[frame.size() - 2] << 8) | frame.back())) {
        out.responses.emplace_back(frame.begin() + 2, frame.end() - 2);
      }
    }
  }
  if (device.kind == StreamKind::Plain) {
    // Plain pieces are never joined; each one becomes a notification.
    for (LiveStream::Piece& piece : pieces) out.notifications.push_back(std::move(piece.bytes));
    return out;
  }
  // Framed bytes are joined and cut into chunks of 1 to max_notification bytes without regard to
  // frame boundaries, so the decoder must reassemble frames across notifications.
  Bytes joined;
  for (const LiveStream::Piece& piece : pieces) joined.insert(joined.end(), piece.bytes.begin(), piece.bytes.end());
  // A separate generator, so the cutting does not disturb the stream's own draws; a
  // max_notification below 1 is treated as 1.
  Rng rng(plan.seed ^ 0x9E3779B9u);
  const std::size_t largest = static_cast<std::size_t>(std::max(1, plan.max_notification));
  for (std::size_t at = 0; at < joined.size();) {
    const std::size_t size = std::min<std::size_t>(1 + rng() % largest, joined.size() - at);
    out.notifications.emplace_back(joined.begin() + static_cast<std::ptrdiff_t>(at),
                                   joined.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  return out;
}

// ---------------------------------------------------------------- decoding a stream

void RecordingOutput::record(LumetType slot, const core::decoding::RecordView& view) {
  // Copies a decoder record view into the same ExpectedRecord shape the generator produces, so the
  // two can be compared.
  ExpectedRecord record;
  record.slot = slot;
  record.data_type = view.data_type;
  record.device_mac = std::string(view.device_mac);
  record.sample_rate = view.sample_rate;
  record.channel_count = view.channel_count;
  record.min_package_sample_count = view.min_package_sample_count;
  record.lost_package_count = view.lost_package_count;
  for (const auto& channel : view.channel_slices()) record.channels.emplace_back(channel.begin(), channel.end());
  records[static_cast<std::size_t>(slot)].push_back(std::move(record));
}

DecodeRun decode_stream(core::decoding::DecoderCore& decoder, const DeviceConfig& device,
                        const std::vector<Bytes>& notifications, std::uint32_t burst_seed) {
  // Collects records in run.output and keeps the returned responses alongside them.
  DecodeRun run;
  run.responses = decode_stream_into(decoder, device, notifications, burst_seed, run.output);
  return run;
}

std::vector<Bytes> decode_stream_into(core::decoding::DecoderCore& decoder, const DeviceConfig& device,
                                      const std::vector<Bytes>& notifications, std::uint32_t burst_seed,
                                      core::decoding::DecodeOutput& output) {
  std::vector<Bytes> responses;
  // Burst sizes of 1 to 6 notifications come from burst_seed, so a run can be repeated exactly.
  Rng rng(burst_seed);
  const core::decoding::BurstSettings settings = device.settings;
  const core::decoding::FrameFormat format = device.kind == StreamKind::Universal
                                                 ? core::decoding::FrameFormat::Universal
                                                 : core::decoding::FrameFormat::Concatenated;
  // The decoder stays locked for the whole replay.
  auto locked = decoder.lock();
  for (std::size_t at = 0; at < notifications.size();) {
    const std::size_t burst = std::min<std::size_t>(1 + rng() % 6, notifications.size() - at);
    for (std::size_t i = at; i < at + burst; ++i) {
      if (device.kind == StreamKind::Plain) {
        // Plain notifications are processed one by one; framed ones are only appended, and then
        // scanned once the burst is in.
        locked->process_plain(settings, output, notifications[i]);
      } else {
        locked->append(notifications[i]);
      }
    }
    at += burst;
    if (device.kind == StreamKind::Plain) continue;
    core::decoding::BufferScan scan = locked->begin_scan(format);
    // Each scan yields at most one response; the loop runs until none is left, and end_scan closes
    // the scan before the next burst is appended.
    while (auto response = locked->scan(settings, output, scan))
      responses.emplace_back(response->begin(), response->end());
    locked->end_scan(scan);
  }
  return responses;
}

}  // namespace sensor::testing
