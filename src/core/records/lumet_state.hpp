// The compact state in which records cross process boundaries (the pickle
// state of sensor.drovik's records): a version byte, every scalar field at full
// width, then the samples field by field, each field coded as its values allow:
// one value for every sample, one per channel, every value packed into the
// fewest bytes that hold its range, or float32 for reals that are floats, and
// once for all channels when every channel holds the same values. So what the
// samples of a record share is said once, and a record crosses as a copy of a
// few hundred bytes rather than one value per sample at full width. Lossless,
// unlike the wire table.
#pragma once

#include "core/records/lumet_record.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace sensor::core::records {

inline constexpr std::uint8_t kRecordStateVersion = 2;
inline constexpr std::uint8_t kSampleStateVersion = 1;
// Bytes of one sample in a sample's own state: four int64, three float64, one byte.
inline constexpr std::size_t kSampleStateSize = 4 * 8 + 3 * 8 + 1;
// The most samples a record state may claim per byte of it, so that a short
// state never makes a large record; a writer keeps within it.
inline constexpr std::size_t kMaxStateSamplesPerByte = 16;

// How one field of a record's samples is coded in its state.
struct FieldCoding {
  std::uint8_t form = 0;   // one value, one per channel, packed or float32, and whether channels share it
  std::uint8_t width = 0;  // bytes a packed value takes
  std::uint64_t base = 0;  // what packed values are counted from
  std::size_t size = 0;    // bytes the field takes in the state
};

inline constexpr std::size_t kSampleFields = 8;

// A record's state, planned from its fields and samples (which may be held
// apart from the record's other fields) and then written.
class LumetState {
 public:
  LumetState(const LumetRecord& fields, const ChannelSamples& channels);
  std::size_t size() const { return size_; }
  // `out` holds exactly size() bytes.
  void write(std::span<std::uint8_t> out) const;

 private:
  const LumetRecord& fields_;
  const ChannelSamples& channels_;
  std::array<FieldCoding, kSampleFields> codings_{};
  std::size_t size_ = 0;
};

// Throws WireFormatError (lumet_wire.hpp) for a short, long, inconsistent or unknown-version state.
void read_lumet_state(std::span<const std::uint8_t> state, LumetRecord& record);
// The same in two steps, so that the samples can be read later, where they are wanted: every byte is checked by
// the first, which reads every field but the samples (record.channel_samples is left as it is); the second reads
// the samples of a state that the first accepted.
void read_lumet_fields(std::span<const std::uint8_t> state, LumetRecord& record);
void read_lumet_samples(std::span<const std::uint8_t> state, ChannelSamples& channels);

inline constexpr std::size_t kSampleStateTotal = 1 + kSampleStateSize;
void write_sample_state(const SampleValue& value, std::span<std::uint8_t, kSampleStateTotal> out);
SampleValue read_sample_state(std::span<const std::uint8_t> state);

}  // namespace sensor::core::records
