/*
 * Checks a whole replay configuration before it is used. First comes the header's PPG mode. Then
 * each entry is converted by record_from_entry, gated by the header's feature map and matched
 * against its slot's fixed package layout. Last, ConfigRecords checks the records against each
 * other and against the header. Each check returns its fault as text, and the first fault found
 * ends the run; none means the configuration passed. Records reach ConfigRecords only after their
 * own checks, so the cross checks see only layouts that passed.
 */
#include "core/data_context/replay_layouts.hpp"

#include <array>
#include <cmath>
#include <sstream>

#include "core/decoding/decoder_model.hpp"
#include "core/decoding/package_layouts.hpp"
#include "core/decoding/template_state.hpp"

namespace sensor::core::data_context {

namespace {

using decoding::LumetType;

// Uses default stream formatting, e.g. 0.5 prints as "0.5".
std::string number_text(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

std::string of_type(std::string_view field, const std::string& value, std::int64_t type) {
  return std::string(field) + " " + value + " of " + decoding::data_type_name(type);
}

// The value is printed through the unsigned cast, so -1 shows as 0xffffffffffffffff.
std::string hex(std::int64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << static_cast<std::uint64_t>(value);
  return text.str();
}

}  // namespace

// The checks run in a fixed order and the first fault wins. A slot past the table is caught before
// kSlotLayouts is indexed.
std::optional<std::string> layout_fault(std::size_t slot, const records::LumetRecord& record) {
  if (slot >= decoding::kTemplateCount) return "type_index " + std::to_string(slot) + " names no data slot";
  const decoding::SlotLayout& layout = decoding::kSlotLayouts[slot];
  const std::int64_t type = decoding::code(layout.type);
  if (record.data_type != type) {
    return "data_type " + std::to_string(record.data_type) + " of type_index " + std::to_string(slot) + " is not " +
           decoding::data_type_name(type);
  }
  // Written as a negation, so NaN and infinity fail as well as 0 and negatives; the same holds for
  // k below.
  if (!(std::isfinite(record.sample_rate) && record.sample_rate > 0)) {
    return of_type("sample_rate", number_text(record.sample_rate), type) + " is no sample rate";
  }
  if (!(std::isfinite(record.k) && record.k > 0)) return of_type("k", number_text(record.k), type) + " is no scale";
  // An empty resolution list leaves any resolution allowed.
  if (!layout.resolutions.empty() && !layout.resolutions.holds(record.resolution_bits)) {
    return of_type("resolution_bits", std::to_string(record.resolution_bits), type) +
           " is no resolution its packages are written in";
  }
  const decoding::Resolution* resolution = decoding::find_resolution(record.resolution_bits);
  // The sign flag is compared only for resolutions that find_resolution knows and that read a
  // sign; for any other resolution, every resolution_signed passes.
  if (resolution != nullptr && resolution->reads_sign &&
      record.resolution_signed != decoding::written_sign_flag(layout, record.resolution_bits)) {
    return of_type("resolution_signed", std::to_string(record.resolution_signed), type) + " is not how its " +
           std::to_string(record.resolution_bits) + "-bit values are written";
  }
  if (!layout.index_lengths.holds(record.package_index_length)) {
    return of_type("package_index_length", std::to_string(record.package_index_length), type) +
           " is no index its packages carry";
  }
  // A layout value of 0 for channels, or for samples below, leaves that count free.
  if (layout.channels != 0 && record.channel_count != layout.channels) {
    return of_type("channel_count", std::to_string(record.channel_count), type) + " is not the " +
           std::to_string(layout.channels) + " its packages carry";
  }
  if (layout.samples != 0 && record.package_sample_count != layout.samples) {
    return of_type("package_sample_count", std::to_string(record.package_sample_count), type) + " is not the " +
           std::to_string(layout.samples) + " its packages carry";
  }
  if (decoding::real_channel_count(record) == 0) {
    return of_type("channel_mask", hex(static_cast<std::int64_t>(record.channel_mask)), type) +
           " enables none of its " + std::to_string(record.channel_count) + " channels";
  }
  // E.g. 128 samples over 8 enabled channels make 1024 values, which are compared with
  // kMaxValuesPerPackage.
  if (record.package_sample_count * decoding::real_channel_count(record) > decoding::kMaxValuesPerPackage) {
    return of_type("package_sample_count", std::to_string(record.package_sample_count), type) + " over " +
           std::to_string(decoding::real_channel_count(record)) + " channels is more than " +
           std::to_string(decoding::kMaxValuesPerPackage) + " values a package";
  }
  return std::nullopt;
}

namespace {

// Faults between the records of one configuration, and between them and its header: what one package
// carries for several slots must agree.
class ConfigRecords {
 public:
  explicit ConfigRecords(const ReplayHeader& header) : header_(header) {}

  // A second entry for the same slot replaces the first.
  void add(std::size_t slot, const records::LumetRecord& record) { records_[slot] = record; }
  std::optional<std::string> fault() const;

 private:
  // Returns null when no entry named that slot.
  const records::LumetRecord* at(LumetType slot) const {
    const auto& found = records_[static_cast<std::size_t>(slot)];
    return found ? &*found : nullptr;
  }
  std::optional<std::string> combined_imu_fault() const;

  const ReplayHeader& header_;
  std::array<std::optional<records::LumetRecord>, decoding::kTemplateCount> records_;
};

std::optional<std::string> ConfigRecords::combined_imu_fault() const {
  const records::LumetRecord* acc = at(LumetType::DATA_TYPE_ACC);
  // With is_contain_qat6 set, both the quaternion and the Euler record must be present, even when
  // no accelerometer record is.
  if (header_.contains_qat6 && (!at(LumetType::DATA_TYPE_QUATERNION) || !at(LumetType::DATA_TYPE_EULER))) {
    return std::string("is_contain_qat6 True without both NTF_QUATERNION and NTF_EULER_DATA records");
  }
  // The combined package carries one sample time of every part: they share the accelerometer's count.
  for (const decoding::ImuPart& imu : decoding::kImuParts) {
    const records::LumetRecord* part = at(imu.slot);
    if (part == nullptr) continue;
    // A part whose lists is 0 leaves its channel_count free, but its enabled channel count must
    // still equal the part's channels.
    if (imu.lists != 0 && part->channel_count != imu.lists) {
      return of_type("channel_count", std::to_string(part->channel_count), part->data_type) + " is not the " +
             std::to_string(imu.lists) + " an IMU package fills";
    }
    if (decoding::real_channel_count(*part) != imu.channels) {
      return of_type("channel_count", std::to_string(part->channel_count), part->data_type) + " with channel_mask " +
             hex(static_cast<std::int64_t>(part->channel_mask)) + " enables " +
             std::to_string(decoding::real_channel_count(*part)) + " of the " + std::to_string(imu.channels) +
             " channels an IMU package carries";
    }
    // With no accelerometer record, the shared sample count is not compared.
    if (acc != nullptr && part->package_sample_count != acc->package_sample_count) {
      return of_type("package_sample_count", std::to_string(part->package_sample_count), part->data_type) +
             " is not the " + std::to_string(acc->package_sample_count) + " of NTF_ACC in the IMU packages it shares";
    }
  }
  return std::nullopt;
}

std::optional<std::string> ConfigRecords::fault() const {
  // The combined-IMU checks run only when the feature map has the IMU package gate.
  if (decoding::has_feature(static_cast<std::uint64_t>(header_.feature_map), decoding::kImuPackageGate)) {
    if (auto fault = combined_imu_fault()) return fault;
  }
  const records::LumetRecord* emg = at(LumetType::DATA_TYPE_EMG);
  const records::LumetRecord* gesture = at(LumetType::DATA_TYPE_GEST);
  // Gesture packages follow EMG's index.
  if (emg != nullptr && gesture != nullptr && gesture->package_index_length != emg->package_index_length) {
    return of_type("package_index_length", std::to_string(gesture->package_index_length), gesture->data_type) +
           " is not the " + std::to_string(emg->package_index_length) + " of NTF_EMG";
  }
  const records::LumetRecord* impedance = at(LumetType::DATA_TYPE_IMPEDANCE);
  // impedance_channels is optional, and an empty one never equals a count. So an impedance record
  // with no header counts fails, and the message prints "none".
  if (impedance != nullptr && header_.impedance_channels != impedance->channel_count) {
    const std::string counts =
        header_.impedance_channels ? std::to_string(*header_.impedance_channels) : std::string("none");
    return "device_info channel counts (" + counts + ") are not the " + std::to_string(impedance->channel_count) +
           " channels of NTF_IMPEDANCE";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> replay_config_fault(const ReplayHeader& header, std::span<const ReplayEntry> entries) {
  // Only the modes 0, 1 and 2 pass.
  if (header.ppg_model < 0 || header.ppg_model > 2) {
    return "ppg_model " + std::to_string(header.ppg_model) + " names no PPG mode";
  }
  ConfigRecords records(header);
  for (const ReplayEntry& entry : entries) {
    // The record is built with an empty MAC, since only its layout is checked here.
    const EntryOutcome outcome = record_from_entry(entry, {});
    if (outcome.kind == EntryOutcome::Kind::Fail) return outcome.fault;
    // Skip is reported as a fault here. It arises only after type_index has converted, so the
    // printed index is the real one and never the -1 fallback.
    if (outcome.kind == EntryOutcome::Kind::Skip) {
      const auto index = replay_int(entry.type_index);
      return "type_index " + std::to_string(index.value_or(-1)) + " names no data slot";
    }
    // Reachability is checked before the layout, so a slot the feature map shuts out is reported
    // for that, even if its layout is also wrong.
    if (!decoding::slot_reachable(static_cast<LumetType>(outcome.slot),
                                  static_cast<std::uint64_t>(header.feature_map))) {
      return "feature_map " + hex(header.feature_map) + " lets no " +
             decoding::data_type_name(outcome.record.data_type) + " package through";
    }
    if (auto fault = layout_fault(outcome.slot, outcome.record)) return fault;
    records.add(outcome.slot, outcome.record);
  }
  // Even with no entries this runs the header checks, so a set is_contain_qat6 under the IMU gate
  // still fails.
  return records.fault();
}

}  // namespace sensor::core::data_context
