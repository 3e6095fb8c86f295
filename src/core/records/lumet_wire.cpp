/*
 * Converts records to and from a flatbuffers table. On the way out it narrows 64-bit values to the
 * wire's 32-bit integers and float32s; on the way in it reads the table back with explicit bounds
 * checks. LumetEncoder::encode narrows every value first, then builds the vectors, the MAC string
 * and the table in a reused builder. LumetTable finds fields through the table's vtable, and each
 * accessor checks that what it reads lies in the buffer. It throws WireFormatError when it does
 * not, and WireIndexError for an index outside a vector. decode_lumet fills a record's scalars,
 * MAC and channels through a sink handed to for_each_channel.
 */
#include "core/records/lumet_wire.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace sensor::core::records {

namespace {

// A scalar at `position`, converted from little-endian; the whole value must lie in the buffer.
template <typename T>
T load(std::span<const std::uint8_t> buffer, std::size_t position) {
  // position is checked first, so buffer.size() - position cannot wrap below zero.
  if (position > buffer.size() || buffer.size() - position < sizeof(T)) {
    throw WireFormatError("wire table: offset " + std::to_string(position) + " lies outside the " +
                          std::to_string(buffer.size()) + "-byte buffer");
  }
  T value;
  std::memcpy(&value, buffer.data() + position, sizeof(T));
  // Stored values are little-endian; EndianScalar turns them into host order.
  return flatbuffers::EndianScalar(value);
}

}  // namespace

// Builds a message naming the field, the value and the wire type it failed to fit, and throws
// WireRangeError.
void refuse_out_of_range(const char* field, std::int64_t value, const char* type) {
  throw WireRangeError(std::string(field) + " value " + std::to_string(value) + " does not fit the wire type " + type);
}

void refuse_out_of_range(const char* field, double value) {
  throw WireRangeError(std::string(field) + " value " + std::to_string(value) + " does not fit the wire type float32");
}

// Each value is narrowed under its wire field name and then put into the buffer's little-endian
// order, so the struct can be copied into the buffer as it is.
WireSample to_wire(const SampleValue& value) {
  WireSample wire{};
  wire.time_stamp_ms = flatbuffers::EndianScalar(to_wire_int32(value.time_stamp_ms, "TimeStampInMs"));
  wire.channel_index = flatbuffers::EndianScalar(to_wire_int32(value.channel_index, "ChannelIndex"));
  wire.sample_index = flatbuffers::EndianScalar(to_wire_int32(value.sample_index, "SampleIndex"));
  wire.raw_data = flatbuffers::EndianScalar(to_wire_int32(value.raw_data, "RawData"));
  wire.data = flatbuffers::EndianScalar(to_wire_float(value.data, "Data"));
  wire.impedance = flatbuffers::EndianScalar(to_wire_float(value.impedance, "Impedance"));
  wire.saturation = flatbuffers::EndianScalar(to_wire_float(value.saturation, "Saturation"));
  // One byte needs no byte swap; any true value is stored as 1.
  wire.is_lost = value.is_lost ? 1 : 0;
  return wire;
}

// Widens each value back and converts it to host order. Any nonzero is_lost byte reads as true.
SampleValue from_wire(const WireSample& wire) {
  SampleValue value;
  value.time_stamp_ms = flatbuffers::EndianScalar(wire.time_stamp_ms);
  value.channel_index = flatbuffers::EndianScalar(wire.channel_index);
  value.sample_index = flatbuffers::EndianScalar(wire.sample_index);
  value.raw_data = flatbuffers::EndianScalar(wire.raw_data);
  value.data = flatbuffers::EndianScalar(wire.data);
  value.impedance = flatbuffers::EndianScalar(wire.impedance);
  value.saturation = flatbuffers::EndianScalar(wire.saturation);
  value.is_lost = wire.is_lost != 0;
  return value;
}

// The narrowed values are discarded; these calls run only for the errors they throw.
void check_scalars_fit_wire(const LumetRecord& record) {
  // In the encoder's order, so that a record fails with the same error.
  to_wire_uint8(record.data_type, "DataType");
  to_wire_int32(record.last_package_counter, "LastPackageCounter");
  to_wire_int32(record.last_package_index, "LastPackageIndex");
  to_wire_int32(record.lost_package_count, "LostPackageCount");
  to_wire_int32(record.resolution_bits, "ResolutionBits");
  to_wire_int32(record.resolution_signed, "ResolutionSigned");
  to_wire_float(record.sample_rate, "SampleRate");
  to_wire_int32(record.channel_count, "ChannelCount");
  to_wire_int32(record.min_package_sample_count, "MinPackageSampleCount");
  to_wire_int32(record.package_sample_count, "PackageSampleCount");
  to_wire_int32(record.package_index_length, "PackageIndexLength");
}

std::span<const std::uint8_t> LumetEncoder::encode(const LumetRecord& record, const ChannelSamples& channels) {
  // Every value is narrowed before the builder is touched: a value that does
  // not fit leaves no half-built buffer behind.
  counts_.clear();
  // These buffers are members reused across calls, cleared here so a failed earlier call leaves
  // nothing behind.
  wire_samples_.clear();
  for (std::size_t c = 0; c < channels.channel_count(); ++c) {
    const auto channel = channels.channel(c);
    // Each channel's length is narrowed too, so a channel longer than int32 allows is refused.
    counts_.push_back(to_wire_int32(static_cast<std::int64_t>(channel.size()), "SamplesPerChannel"));
    // Samples are flattened in channel order, and the counts tell a reader where each channel
    // ends.
    for (const SampleValue& value : channel) wire_samples_.push_back(to_wire(value));
  }
  const std::uint8_t data_type = to_wire_uint8(record.data_type, "DataType");
  const std::int32_t last_package_counter = to_wire_int32(record.last_package_counter, "LastPackageCounter");
  const std::int32_t last_package_index = to_wire_int32(record.last_package_index, "LastPackageIndex");
  const std::int32_t lost_package_count = to_wire_int32(record.lost_package_count, "LostPackageCount");
  const std::int32_t resolution_bits = to_wire_int32(record.resolution_bits, "ResolutionBits");
  const std::int32_t resolution_signed = to_wire_int32(record.resolution_signed, "ResolutionSigned");
  const float sample_rate = to_wire_float(record.sample_rate, "SampleRate");
  const std::int32_t channel_count = to_wire_int32(record.channel_count, "ChannelCount");
  const std::int32_t min_package_sample_count = to_wire_int32(record.min_package_sample_count, "MinPackageSampleCount");
  const std::int32_t package_sample_count = to_wire_int32(record.package_sample_count, "PackageSampleCount");
  const std::int32_t package_index_length = to_wire_int32(record.package_index_length, "PackageIndexLength");

  // Clearing the builder ends the use of the span returned by the previous encode.
  builder_.Clear();
  // Vectors and the string first (samples, counts, MAC), then the table with its fields in slot order.
  flatbuffers::Offset<flatbuffers::Vector<const WireSample*>> samples;
  // Flatbuffers requires vectors and strings to be built before StartTable. An empty one keeps a
  // null offset, which AddOffset skips, so the field is absent rather than an empty vector.
  if (!wire_samples_.empty()) samples = builder_.CreateVectorOfStructs(wire_samples_.data(), wire_samples_.size());
  flatbuffers::Offset<flatbuffers::Vector<std::int32_t>> counts;
  if (!counts_.empty()) counts = builder_.CreateVector(counts_.data(), counts_.size());
  flatbuffers::Offset<flatbuffers::String> mac;
  if (!record.device_mac.empty()) mac = builder_.CreateString(record.device_mac.data(), record.device_mac.size());

  const auto start = builder_.StartTable();
  builder_.AddOffset(vtable_entry(LumetSlot::DeviceMac), mac);
  // AddElement omits a value equal to its default, so zero scalars take no space;
  // LumetTable::scalar returns T{} for an absent field, which gives the zero back.
  builder_.AddElement<std::uint8_t>(vtable_entry(LumetSlot::DataType), data_type, 0);
  builder_.AddElement<std::int32_t>(vtable_entry(LumetSlot::LastPackageCounter), last_package_counter, 0);
  builder_.AddElement<std::int32_t>(vtable_entry(LumetSlot::LastPackageIndex), last_package_index, 0);
  builder_.AddElement<std::int32_t>(vtable_entry(LumetSlot::LostPackageCount), lost_package_count, 0);
  builder_.AddElement<std::int32_t>(vtable_entry(LumetSlot::ResolutionBits), resolution_bits, 0);
  builder_.AddElement<std::int32_t>(vtable_entry(LumetSlot::ResolutionSigned), resolution_signed, 0);
  builder_.AddElement<float>(vtable_entry(LumetSlot::SampleRate), sample_rate, 0.0f);
  builder_.AddElement<std::int32_t>(vtable_entry(LumetSlot::ChannelCount), channel_count, 0);
  builder_.AddElement<std::uint64_t>(vtable_entry(LumetSlot::ChannelMask), record.channel_mask, 0);
  builder_.AddElement<std::int32_t>(vtable_entry(LumetSlot::MinPackageSampleCount), min_package_sample_count, 0);
  builder_.AddElement<std::int32_t>(vtable_entry(LumetSlot::PackageSampleCount), package_sample_count, 0);
  builder_.AddElement<std::int32_t>(vtable_entry(LumetSlot::PackageIndexLength), package_index_length, 0);
  builder_.AddElement<double>(vtable_entry(LumetSlot::K), record.k, 0.0);
  builder_.AddOffset(vtable_entry(LumetSlot::Samples), samples);
  builder_.AddOffset(vtable_entry(LumetSlot::SamplesPerChannel), counts);
  const flatbuffers::Offset<void> table(builder_.EndTable(start));
  // Finish writes the root offset that LumetTable::root reads.
  builder_.Finish(table);
  // The span points into builder_ and stays valid only until the next encode.
  return {builder_.GetBufferPointer(), builder_.GetSize()};
}

LumetTable LumetTable::root(std::span<const std::uint8_t> buffer, std::size_t offset) {
  // The uint32 at offset gives the table's position, counted from that offset.
  const std::uint32_t root = load<std::uint32_t>(buffer, offset);
  return LumetTable(buffer, offset + root);
}

std::optional<std::size_t> LumetTable::field(LumetSlot slot) const {
  const std::int32_t to_vtable = load<std::int32_t>(buffer_, position_);
  // The table starts with a signed offset; subtracting it from the table's position gives its
  // vtable.
  const std::int64_t vtable = static_cast<std::int64_t>(position_) - to_vtable;
  if (vtable < 0) throw WireFormatError("wire table: vtable lies before the buffer");
  const auto vtable_position = static_cast<std::size_t>(vtable);
  // The vtable's first uint16 is its size in bytes. An entry at or beyond that size means the
  // writer's vtable stops before this slot, so the field is absent.
  const std::uint16_t vtable_size = load<std::uint16_t>(buffer_, vtable_position);
  const std::size_t entry = vtable_entry(slot);
  if (entry >= vtable_size) return std::nullopt;
  const std::uint16_t offset = load<std::uint16_t>(buffer_, vtable_position + entry);
  // A zero entry also marks an absent field.
  if (offset == 0) return std::nullopt;
  return position_ + offset;
}

template <typename T>
T LumetTable::scalar(LumetSlot slot) const {
  const auto position = field(slot);
  // An absent field reads as zero, matching the encoder's omitted defaults.
  return position ? load<T>(buffer_, *position) : T{};
}

std::optional<std::span<const std::uint8_t>> LumetTable::device_mac() const {
  const auto position = field(LumetSlot::DeviceMac);
  if (!position) return std::nullopt;
  // The string's offset is counted from the field's position, and the string is a uint32 length
  // followed by its bytes.
  const std::size_t start = *position + load<std::uint32_t>(buffer_, *position);
  const std::uint32_t length = load<std::uint32_t>(buffer_, start);
  // Loading the length has already shown that start + 4 lies within the buffer, so this
  // subtraction cannot wrap.
  if (buffer_.size() - (start + 4) < length) throw WireFormatError("wire table: DeviceMac runs past the buffer");
  return buffer_.subspan(start + 4, length);
}

std::uint8_t LumetTable::data_type() const { return scalar<std::uint8_t>(LumetSlot::DataType); }
std::int32_t LumetTable::last_package_counter() const { return scalar<std::int32_t>(LumetSlot::LastPackageCounter); }
std::int32_t LumetTable::last_package_index() const { return scalar<std::int32_t>(LumetSlot::LastPackageIndex); }
std::int32_t LumetTable::lost_package_count() const { return scalar<std::int32_t>(LumetSlot::LostPackageCount); }
std::int32_t LumetTable::resolution_bits() const { return scalar<std::int32_t>(LumetSlot::ResolutionBits); }
std::int32_t LumetTable::resolution_signed() const { return scalar<std::int32_t>(LumetSlot::ResolutionSigned); }
float LumetTable::sample_rate() const { return scalar<float>(LumetSlot::SampleRate); }
std::int32_t LumetTable::channel_count() const { return scalar<std::int32_t>(LumetSlot::ChannelCount); }
std::uint64_t LumetTable::channel_mask() const { return scalar<std::uint64_t>(LumetSlot::ChannelMask); }
std::int32_t LumetTable::min_package_sample_count() const {
  return scalar<std::int32_t>(LumetSlot::MinPackageSampleCount);
}
std::int32_t LumetTable::package_sample_count() const { return scalar<std::int32_t>(LumetSlot::PackageSampleCount); }
std::int32_t LumetTable::package_index_length() const { return scalar<std::int32_t>(LumetSlot::PackageIndexLength); }
double LumetTable::k() const { return scalar<double>(LumetSlot::K); }

std::optional<WireVector> LumetTable::vector(LumetSlot slot, std::size_t element_size) const {
  const auto position = field(slot);
  if (!position) return std::nullopt;
  const std::size_t start = *position + load<std::uint32_t>(buffer_, *position);
  const std::uint32_t length = load<std::uint32_t>(buffer_, start);
  // Dividing the bytes left, instead of multiplying length by element_size, keeps the comparison
  // free of overflow.
  if ((buffer_.size() - (start + 4)) / element_size < length) {
    throw WireFormatError("wire table: a vector of " + std::to_string(length) + " elements runs past the buffer");
  }
  // Holds the position of the first element and the element count; elements are read one at a time
  // through these checks.
  return WireVector{start + 4, length};
}

std::optional<WireVector> LumetTable::samples() const { return vector(LumetSlot::Samples, sizeof(WireSample)); }

std::optional<WireVector> LumetTable::samples_per_channel() const {
  return vector(LumetSlot::SamplesPerChannel, sizeof(std::int32_t));
}

std::size_t LumetTable::sample_position(const WireVector& samples, std::int64_t j) const {
  // j is signed, so a negative index is refused as well as one at or past the length.
  if (j < 0 || j >= static_cast<std::int64_t>(samples.length)) throw WireIndexError("Samples index out of range");
  return samples.elements + sizeof(WireSample) * static_cast<std::size_t>(j);
}

WireSample LumetTable::sample(const WireVector& samples, std::int64_t j) const {
  return read_wire_sample(buffer_, sample_position(samples, j));
}

std::int32_t LumetTable::samples_per_channel(const WireVector& counts, std::int64_t j) const {
  if (j < 0 || j >= static_cast<std::int64_t>(counts.length)) {
    throw WireIndexError("SamplesPerChannel index out of range");
  }
  return load<std::int32_t>(buffer_, counts.elements + sizeof(std::int32_t) * static_cast<std::size_t>(j));
}

// Bytes are copied as stored, still little-endian; from_wire converts them.
WireSample read_wire_sample(std::span<const std::uint8_t> buffer, std::size_t position) {
  if (position > buffer.size() || buffer.size() - position < sizeof(WireSample)) {
    throw WireFormatError("wire table: a Sample at " + std::to_string(position) + " runs past the buffer");
  }
  WireSample wire;
  std::memcpy(&wire, buffer.data() + position, sizeof wire);
  return wire;
}

namespace {

// begin_channel must come before any sample, since sample appends to the channel that current
// points at, the one most recently added.
struct RecordSink {
  ChannelSamples& channels;
  std::vector<SampleValue>* current = nullptr;

  void begin_channel() { current = &channels.add_channel(); }
  void sample(const WireSample& wire) { current->push_back(from_wire(wire)); }
  void end_channel() {}
};

}  // namespace

// Any scalar missing from the table is set to zero.
void read_scalars(const LumetTable& table, LumetRecord& record) {
  record.data_type = table.data_type();
  record.last_package_counter = table.last_package_counter();
  record.last_package_index = table.last_package_index();
  record.lost_package_count = table.lost_package_count();
  record.resolution_bits = table.resolution_bits();
  record.resolution_signed = table.resolution_signed();
  record.sample_rate = table.sample_rate();
  record.channel_count = table.channel_count();
  record.channel_mask = table.channel_mask();
  record.min_package_sample_count = table.min_package_sample_count();
  record.package_sample_count = table.package_sample_count();
  record.package_index_length = table.package_index_length();
  record.k = table.k();
}

void decode_lumet(std::span<const std::uint8_t> buffer, LumetRecord& record) {
  // The root is located before the record is reset, so a bad root offset throws with the record
  // untouched. A later failure leaves it partly filled.
  const LumetTable table = LumetTable::root(buffer);
  record.reset();
  // The MAC is assigned only when present; otherwise it stays as reset left it.
  if (const auto mac = table.device_mac()) record.device_mac.assign(mac->begin(), mac->end());
  read_scalars(table, record);
  RecordSink sink{record.channel_samples};
  for_each_channel(table, sink);
}

}  // namespace sensor::core::records
