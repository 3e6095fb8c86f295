#include "core/decoding/record_serializer.hpp"

namespace sensor::core::decoding {

void fill_record(const RecordView& view, LumetRecord& record) {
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
      sample.raw_data = static_cast<std::int32_t>(static_cast<std::uint32_t>(sample.raw_data));
    }
  }
}

void RecordSerializer::record(LumetType slot, const RecordView& view) {
  fill_record(view, record_);
  next_.record(slot, encoder_.encode(record_), record_);
}

}  // namespace sensor::core::decoding
