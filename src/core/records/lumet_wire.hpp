// The wire table of a batch (schema: lumet.fbs): the encoder, and a checked
// reader that never reads outside the buffer, whatever the bytes say.
//
// Errors: WireRangeError when a record value does not fit its wire field (it
// is never wrapped or clamped), WireFormatError when a buffer is malformed,
// WireIndexError for an element index outside a vector. Their standard bases
// are the ones the Python bindings translate to OverflowError, ValueError and
// IndexError.
#pragma once

#include "core/records/lumet_record.hpp"

#include <flatbuffers/flatbuffers.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace sensor::core::records {

class WireRangeError : public std::overflow_error {
 public:
  using std::overflow_error::overflow_error;
};

class WireFormatError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class WireIndexError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// Field slots of the table, in schema order.
enum class LumetSlot : std::uint16_t {
  DeviceMac = 0,
  DataType,
  LastPackageCounter,
  LastPackageIndex,
  LostPackageCount,
  ResolutionBits,
  ResolutionSigned,
  SampleRate,
  ChannelCount,
  ChannelMask,
  MinPackageSampleCount,
  PackageSampleCount,
  PackageIndexLength,
  K,
  Samples,
  SamplesPerChannel,
};
inline constexpr std::uint16_t kLumetSlotCount = 16;

// Byte position of a slot's entry in a vtable.
constexpr flatbuffers::voffset_t vtable_entry(LumetSlot slot) {
  return static_cast<flatbuffers::voffset_t>(4 + 2 * static_cast<unsigned>(slot));
}

// The struct Sample exactly as it lies in the Samples vector (little-endian
// scalars; padding zero).
struct alignas(4) WireSample {
  std::int32_t time_stamp_ms;
  std::int32_t channel_index;
  std::int32_t sample_index;
  std::int32_t raw_data;
  float data;
  float impedance;
  float saturation;
  std::uint8_t is_lost;
  std::uint8_t padding[3];
};
static_assert(sizeof(WireSample) == 32 && alignof(WireSample) == 4);
static_assert(offsetof(WireSample, data) == 16 && offsetof(WireSample, is_lost) == 28);

// Narrowing to wire fields; `field` names the value in the error.
[[noreturn]] void refuse_out_of_range(const char* field, std::int64_t value, const char* type);
[[noreturn]] void refuse_out_of_range(const char* field, double value);

inline std::int32_t to_wire_int32(std::int64_t value, const char* field) {
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    refuse_out_of_range(field, value, "int32");
  }
  return static_cast<std::int32_t>(value);
}

inline std::uint8_t to_wire_uint8(std::int64_t value, const char* field) {
  if (value < 0 || value > 255) refuse_out_of_range(field, value, "uint8");
  return static_cast<std::uint8_t>(value);
}

// Doubles from here on round to infinity as float32.
inline constexpr double kFloat32Overflow = 0x1.ffffffp127;

inline float to_wire_float(double value, const char* field) {
  if (std::isfinite(value) && std::fabs(value) >= kFloat32Overflow) refuse_out_of_range(field, value);
  return static_cast<float>(value);
}

// A double as the wire's float32 gives it back. Through a volatile: g++ 12 at
// -O2 drops a (double)(float) rounding when it vectorises a loop of these.
inline double through_float32(double value, const char* field) {
  volatile float narrowed = to_wire_float(value, field);
  return narrowed;
}

// One sample in wire form (byte order already little-endian).
WireSample to_wire(const SampleValue& value);
// Back from wire form (the bytes as they lie in a buffer).
SampleValue from_wire(const WireSample& wire);

// Throws WireRangeError, as encode does, when a field of the record other
// than its samples does not fit the wire table.
void check_scalars_fit_wire(const LumetRecord& record);

// Encodes records into one reused builder. The result stays valid until the
// next encode; nothing is allocated once the builder and scratch space have
// grown to the batch size.
class LumetEncoder {
 public:
  explicit LumetEncoder(std::size_t initial_size = 1024) : builder_(initial_size) {}

  // Throws WireRangeError (the encoder is then ready for the next record).
  std::span<const std::uint8_t> encode(const LumetRecord& record) { return encode(record, record.channel_samples); }
  // The same with the samples held apart from the record's other fields.
  std::span<const std::uint8_t> encode(const LumetRecord& fields, const ChannelSamples& channels);

 private:
  flatbuffers::FlatBufferBuilder builder_;
  std::vector<WireSample> wire_samples_;
  std::vector<std::int32_t> counts_;
};

// A vector found in a table: its element count and where element 0 starts.
struct WireVector {
  std::size_t elements = 0;
  std::uint32_t length = 0;
};

// A lazy, checked view of one Lumet table: every accessor looks its field up
// anew and checks each position it reads against the buffer.
class LumetTable {
 public:
  // Reads the root offset at `offset`. Throws WireFormatError.
  static LumetTable root(std::span<const std::uint8_t> buffer, std::size_t offset = 0);
  // A table at an absolute position; nothing is read until an accessor runs.
  LumetTable(std::span<const std::uint8_t> buffer, std::size_t position) : buffer_(buffer), position_(position) {}

  std::size_t position() const { return position_; }
  std::span<const std::uint8_t> buffer() const { return buffer_; }

  // Absent when the slot is not stored.
  std::optional<std::span<const std::uint8_t>> device_mac() const;
  std::uint8_t data_type() const;
  std::int32_t last_package_counter() const;
  std::int32_t last_package_index() const;
  std::int32_t lost_package_count() const;
  std::int32_t resolution_bits() const;
  std::int32_t resolution_signed() const;
  float sample_rate() const;
  std::int32_t channel_count() const;
  std::uint64_t channel_mask() const;
  std::int32_t min_package_sample_count() const;
  std::int32_t package_sample_count() const;
  std::int32_t package_index_length() const;
  double k() const;

  // The vectors; absent when not stored. The whole vector lies in the buffer.
  std::optional<WireVector> samples() const;
  std::optional<WireVector> samples_per_channel() const;
  // Element j of a vector from samples() / samples_per_channel(); WireIndexError when j is outside it.
  WireSample sample(const WireVector& samples, std::int64_t j) const;
  std::size_t sample_position(const WireVector& samples, std::int64_t j) const;
  std::int32_t samples_per_channel(const WireVector& counts, std::int64_t j) const;

  // Whether a slot is stored (its vtable entry exists and is not 0).
  bool has(LumetSlot slot) const { return field(slot).has_value(); }

 private:
  std::optional<std::size_t> field(LumetSlot slot) const;
  std::optional<WireVector> vector(LumetSlot slot, std::size_t element_size) const;
  template <typename T>
  T scalar(LumetSlot slot) const;

  std::span<const std::uint8_t> buffer_;
  std::size_t position_;
};

// One struct Sample at an absolute position of a buffer (the view of the
// struct module). Throws WireFormatError when the 32 bytes are not all there.
WireSample read_wire_sample(std::span<const std::uint8_t> buffer, std::size_t position);

// Rebuilds the channels of a table: one channel per SamplesPerChannel entry,
// each filled in order from the flat Samples vector up to its count while
// samples remain (a negative count gives an empty channel, samples beyond the
// counts are not read). Calls sink.begin_channel(), sink.sample(WireSample)
// and sink.end_channel().
template <typename Sink>
void for_each_channel(const LumetTable& table, Sink& sink) {
  const auto samples = table.samples();
  const auto counts = table.samples_per_channel();
  const std::int64_t total = samples ? samples->length : 0;
  const std::int64_t channels = counts ? counts->length : 0;
  std::int64_t next = 0;
  for (std::int64_t c = 0; c < channels; ++c) {
    const std::int64_t count = table.samples_per_channel(*counts, c);
    sink.begin_channel();
    for (std::int64_t i = 0; i < count && next < total; ++i) sink.sample(table.sample(*samples, next++));
    sink.end_channel();
  }
}

// Copies the table's scalar fields, data type included, into `record` (not the
// MAC and not the samples).
void read_scalars(const LumetTable& table, LumetRecord& record);

// Decodes a whole buffer (root at offset 0) into `record`, reusing its sample
// storage. `device_mac` holds the stored bytes as they are (not checked as
// UTF-8) and `data_type` the stored code (0 when absent). Throws WireFormatError.
void decode_lumet(std::span<const std::uint8_t> buffer, LumetRecord& record);

}  // namespace sensor::core::records
