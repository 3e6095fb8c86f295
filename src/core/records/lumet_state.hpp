// The compact state in which records cross process boundaries (the pickle
// state of sensor.drovik's records): a version byte, every field at full width
// and all samples in one little-endian blob, so a batch is copied, not
// serialised object by object. Lossless, unlike the wire table.
#pragma once

#include "core/records/lumet_record.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace sensor::core::records {

inline constexpr std::uint8_t kRecordStateVersion = 1;
// Bytes of one sample in a state: four int64, three float64, one byte.
inline constexpr std::size_t kSampleStateSize = 4 * 8 + 3 * 8 + 1;

// The samples may be held apart from the record's other fields; `out` holds
// exactly lumet_state_size(...) bytes.
std::size_t lumet_state_size(const LumetRecord& fields, const ChannelSamples& channels);
void write_lumet_state(const LumetRecord& fields, const ChannelSamples& channels, std::span<std::uint8_t> out);
// Throws WireFormatError (lumet_wire.hpp) for a short, long or unknown-version state.
void read_lumet_state(std::span<const std::uint8_t> state, LumetRecord& record);

inline constexpr std::size_t kSampleStateTotal = 1 + kSampleStateSize;
void write_sample_state(const SampleValue& value, std::span<std::uint8_t, kSampleStateTotal> out);
SampleValue read_sample_state(std::span<const std::uint8_t> state);

}  // namespace sensor::core::records
