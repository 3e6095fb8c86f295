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
  const auto slices = view.channel_slices();
  for (std::size_t c = 0; c < slices.size(); ++c) {
    const std::span<const SampleValue> slice = slices[c];
    std::vector<SampleValue>& channel = record.channel_samples.add_channel();
    ChannelSamples* whole = view.whole;
    if (whole != nullptr && c < whole->channel_count() && whole->channel(c).data() == slice.data() &&
        whole->channel(c).size() == slice.size()) {
      // The template gets the record's room for what comes next.
      channel.swap(whole->channel(c));
      whole->channel(c).clear();
      whole->channel(c).reserve(slice.size());
    } else {
      channel.assign(slice.begin(), slice.end());
    }
    for (SampleValue& sample : channel) {
      sample.raw_data = low_32_bits(sample.raw_data);
      const std::int64_t time_stamp = low_32_bits(sample.time_stamp_ms);
      const std::int64_t index = low_32_bits(sample.sample_index);
      wrapped = wrapped || time_stamp != sample.time_stamp_ms || index != sample.sample_index;
      sample.time_stamp_ms = time_stamp;
      sample.sample_index = index;
      if (narrow) {
        // Zero (of either sign) narrows to itself, and most samples carry no impedance or saturation.
        sample.data = records::through_float32(sample.data, "Data");
        if (sample.impedance != 0.0) sample.impedance = records::through_float32(sample.impedance, "Impedance");
        if (sample.saturation != 0.0) sample.saturation = records::through_float32(sample.saturation, "Saturation");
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
  // A record of its own, for the receiver to keep, in storage of records gone.
  if (keep_decoded_) {
    RecordView copied = view;  // the values as decoded first: the narrowed record may take the samples
    copied.whole = nullptr;
    fill_record(copied, record_);
  }
  LumetRecord narrowed;
  if (storage_ != nullptr) storage_->take(narrowed);
  const bool wrapped = fill_record(view, narrowed, true);
  records::check_scalars_fit_wire(narrowed);
  if (wrapped) ++wrapped_records_;
  next_.narrowed_record(slot, std::move(narrowed), keep_decoded_ ? &record_ : nullptr);
}

}  // namespace sensor::core::decoding
