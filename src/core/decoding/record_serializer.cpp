#include "core/decoding/record_serializer.hpp"

namespace sensor::core::decoding {

namespace {

std::int64_t low_32_bits(std::int64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

}  // namespace

bool fill_record(const RecordView& view, LumetRecord& record) {
  bool wrapped = false;
  record.reset();
  record.data_type = view.data_type;
  record.device_mac.assign(view.device_mac);
  record.sample_rate = view.sample_rate;
  record.channel_count = view.channel_count;
  record.min_package_sample_count = view.min_package_sample_count;
  record.lost_package_count = view.lost_package_count;
  for (const std::span<const SampleValue> slice : view.channel_slices()) {
    std::vector<SampleValue>& channel = record.channel_samples.add_channel();
    channel.assign(slice.begin(), slice.end());
    for (SampleValue& sample : channel) {
      sample.raw_data = low_32_bits(sample.raw_data);
      const std::int64_t time_stamp = low_32_bits(sample.time_stamp_ms);
      const std::int64_t index = low_32_bits(sample.sample_index);
      wrapped = wrapped || time_stamp != sample.time_stamp_ms || index != sample.sample_index;
      sample.time_stamp_ms = time_stamp;
      sample.sample_index = index;
    }
  }
  return wrapped;
}

void RecordSerializer::record(LumetType slot, const RecordView& view) {
  if (fill_record(view, record_)) ++wrapped_records_;
  next_.record(slot, encoding_ ? encoder_.encode(record_) : std::span<const std::uint8_t>(), record_);
}

}  // namespace sensor::core::decoding
