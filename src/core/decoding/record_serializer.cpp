#include "core/decoding/record_serializer.hpp"

namespace sensor::core::decoding {

namespace {

std::int64_t low_32_bits(std::int64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

}  // namespace

bool fill_record(const RecordView& view, LumetRecord& record, bool narrow) {
  bool wrapped = false;
  record.reset();
  record.data_type = view.data_type;
  record.device_mac.assign(view.device_mac);
  record.channel_count = view.channel_count;
  record.min_package_sample_count = view.min_package_sample_count;
  record.lost_package_count = view.lost_package_count;
  record.channel_samples.reserve_channels(view.channel_slices().size());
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
      if (narrow) {
        sample.data = records::through_float32(sample.data, "Data");
        sample.impedance = records::through_float32(sample.impedance, "Impedance");
        sample.saturation = records::through_float32(sample.saturation, "Saturation");
      }
    }
  }
  // After the samples, which the encoder checks first.
  record.sample_rate = narrow ? records::through_float32(view.sample_rate, "SampleRate") : view.sample_rate;
  return wrapped;
}

void RecordSerializer::record(LumetType slot, const RecordView& view) {
  if (encoding_) {
    if (fill_record(view, record_)) ++wrapped_records_;
    next_.record(slot, encoder_.encode(record_), record_);
    return;
  }
  // A record of its own, for the receiver to keep: filled once, never copied.
  LumetRecord narrowed;
  const bool wrapped = fill_record(view, narrowed, true);
  records::check_scalars_fit_wire(narrowed);
  if (wrapped) ++wrapped_records_;
  if (keep_decoded_) fill_record(view, record_);
  next_.narrowed_record(slot, std::move(narrowed), keep_decoded_ ? &record_ : nullptr);
}

}  // namespace sensor::core::decoding
