#include "core/records/lumet_state.hpp"

#include "core/records/lumet_wire.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

namespace sensor::core::records {

namespace {

constexpr std::size_t kScalarFields = 13;

template <typename T>
T to_little(T value) {
  if constexpr (std::endian::native == std::endian::big) {
    auto bytes = std::bit_cast<std::array<std::uint8_t, sizeof(T)>>(value);
    std::reverse(bytes.begin(), bytes.end());
    return std::bit_cast<T>(bytes);
  }
  return value;
}

class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> out) : out_(out) {}
  template <typename T>
  void put(T value) {
    value = to_little(value);
    std::memcpy(out_.data() + at_, &value, sizeof value);
    at_ += sizeof value;
  }
  void put_bytes(const void* data, std::size_t size) {
    if (size != 0) std::memcpy(out_.data() + at_, data, size);
    at_ += size;
  }
  void put_sample(const SampleValue& value) {
    put(value.time_stamp_ms);
    put(value.channel_index);
    put(value.sample_index);
    put(value.raw_data);
    put(value.data);
    put(value.impedance);
    put(value.saturation);
    put<std::uint8_t>(value.is_lost ? 1 : 0);
  }

 private:
  std::span<std::uint8_t> out_;
  std::size_t at_ = 0;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  template <typename T>
  T take() {
    need(sizeof(T));
    T value;
    std::memcpy(&value, in_.data() + at_, sizeof value);
    at_ += sizeof value;
    return to_little(value);
  }
  std::span<const std::uint8_t> take_bytes(std::size_t size) {
    need(size);
    const auto bytes = in_.subspan(at_, size);
    at_ += size;
    return bytes;
  }
  SampleValue take_sample() {
    SampleValue value;
    value.time_stamp_ms = take<std::int64_t>();
    value.channel_index = take<std::int64_t>();
    value.sample_index = take<std::int64_t>();
    value.raw_data = take<std::int64_t>();
    value.data = take<double>();
    value.impedance = take<double>();
    value.saturation = take<double>();
    value.is_lost = take<std::uint8_t>() != 0;
    return value;
  }
  std::size_t left() const { return in_.size() - at_; }
  void need(std::size_t size) const {
    if (left() < size) throw WireFormatError("record state is truncated");
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
};

void check_version(std::uint8_t version) {
  if (version != kRecordStateVersion) {
    throw WireFormatError("unknown record state version " + std::to_string(version));
  }
}

}  // namespace

std::size_t lumet_state_size(const LumetRecord& record, const ChannelSamples& channels) {
  return 1 + kScalarFields * 8 + 4 + record.device_mac.size() + 4 + 4 * channels.channel_count() +
         kSampleStateSize * channels.sample_count();
}

void write_lumet_state(const LumetRecord& record, const ChannelSamples& channels, std::span<std::uint8_t> out) {
  Writer writer(out);
  writer.put(kRecordStateVersion);
  writer.put(record.data_type);
  writer.put(record.sample_rate);
  writer.put(record.channel_count);
  writer.put(record.package_sample_count);
  writer.put(record.package_index_length);
  writer.put(record.last_package_counter);
  writer.put(record.last_package_index);
  writer.put(record.lost_package_count);
  writer.put(record.resolution_bits);
  writer.put(record.resolution_signed);
  writer.put(record.channel_mask);
  writer.put(record.min_package_sample_count);
  writer.put(record.k);
  writer.put(static_cast<std::uint32_t>(record.device_mac.size()));
  writer.put_bytes(record.device_mac.data(), record.device_mac.size());
  writer.put(static_cast<std::uint32_t>(channels.channel_count()));
  for (std::size_t c = 0; c < channels.channel_count(); ++c) {
    writer.put(static_cast<std::uint32_t>(channels.channel(c).size()));
  }
  for (std::size_t c = 0; c < channels.channel_count(); ++c) {
    for (const SampleValue& value : channels.channel(c)) writer.put_sample(value);
  }
}

void read_lumet_state(std::span<const std::uint8_t> state, LumetRecord& record) {
  Reader reader(state);
  check_version(reader.take<std::uint8_t>());
  record.data_type = reader.take<std::int64_t>();
  record.sample_rate = reader.take<double>();
  record.channel_count = reader.take<std::int64_t>();
  record.package_sample_count = reader.take<std::int64_t>();
  record.package_index_length = reader.take<std::int64_t>();
  record.last_package_counter = reader.take<std::int64_t>();
  record.last_package_index = reader.take<std::int64_t>();
  record.lost_package_count = reader.take<std::int64_t>();
  record.resolution_bits = reader.take<std::int64_t>();
  record.resolution_signed = reader.take<std::int64_t>();
  record.channel_mask = reader.take<std::uint64_t>();
  record.min_package_sample_count = reader.take<std::int64_t>();
  record.k = reader.take<double>();
  const auto mac = reader.take_bytes(reader.take<std::uint32_t>());
  record.device_mac.assign(mac.begin(), mac.end());
  const std::uint32_t channel_count = reader.take<std::uint32_t>();
  reader.need(std::size_t{4} * channel_count);
  const auto counts = reader.take_bytes(std::size_t{4} * channel_count);
  // The counts must account for exactly the bytes that follow: checked before
  // anything is allocated for them, and summed so that no product can wrap.
  const std::uint64_t room = reader.left() / kSampleStateSize;
  std::uint64_t total = 0;
  for (std::uint32_t c = 0; c < channel_count; ++c) {
    std::uint32_t count;
    std::memcpy(&count, counts.data() + 4 * c, 4);
    total += to_little(count);
    if (total > room) throw WireFormatError("record state: sample counts do not match");
  }
  if (total * kSampleStateSize != reader.left()) throw WireFormatError("record state: sample counts do not match");
  record.channel_samples.reset(0);
  for (std::uint32_t c = 0; c < channel_count; ++c) {
    std::uint32_t count;
    std::memcpy(&count, counts.data() + 4 * c, 4);
    auto& channel = record.channel_samples.add_channel();
    channel.reserve(to_little(count));
    for (std::uint32_t i = 0; i < to_little(count); ++i) channel.push_back(reader.take_sample());
  }
}

void write_sample_state(const SampleValue& value, std::span<std::uint8_t, kSampleStateTotal> out) {
  Writer writer(out);
  writer.put(kRecordStateVersion);
  writer.put_sample(value);
}

SampleValue read_sample_state(std::span<const std::uint8_t> state) {
  Reader reader(state);
  check_version(reader.take<std::uint8_t>());
  const SampleValue value = reader.take_sample();
  if (reader.left() != 0) throw WireFormatError("sample state is too long");
  return value;
}

}  // namespace sensor::core::records
