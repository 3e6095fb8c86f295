// Records shared by the tests of the wire table and of the record state.
#pragma once

#include "core/records/lumet_record.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>

namespace sensor::core::fixtures {

using records::DataType;
using records::LumetRecord;
using records::SampleValue;

// Every field comes from the index, so no two samples in a channel are alike: index 3 gives time
// stamp 1003, raw data -15, data 0.3 and is_lost true, since odd indices are marked lost and even
// ones are not; impedance and saturation are the same for all.
inline SampleValue sample(std::int64_t channel, std::int64_t index) {
  SampleValue value;
  value.time_stamp_ms = 1000 + index;
  value.channel_index = channel;
  value.sample_index = index;
  value.raw_data = -5 * index;
  value.data = 0.1 * static_cast<double>(index);
  value.impedance = 333.3;
  value.saturation = -2.5;
  value.is_lost = index % 2 == 1;
  return value;
}

// Channels of 4, 0 and 2 samples and every scalar set.
inline LumetRecord full_record() {
  LumetRecord record;
  record.device_mac = "AA:BB:CC:DD:EE:FF";
  record.data_type = static_cast<std::int64_t>(DataType::NTF_EMG);
  record.sample_rate = 333.3;
  record.channel_count = 3;
  record.package_sample_count = 4;
  record.package_index_length = 1;
  record.last_package_counter = -1;
  record.last_package_index = 65535;
  record.lost_package_count = 7;
  record.resolution_bits = 24;
  record.resolution_signed = 1;
  record.channel_mask = std::numeric_limits<std::uint64_t>::max();
  record.min_package_sample_count = 250;
  record.k = 0.1;
  // The middle channel stays empty, so code that stores channels must keep an empty one between
  // filled ones; channel 0 gets sample indices 0 to 3 and channel 2 gets 0 and 1.
  const std::size_t sizes[] = {4, 0, 2};
  for (std::size_t c = 0; c < 3; ++c) {
    auto& channel = record.channel_samples.add_channel();
    for (std::size_t i = 0; i < sizes[c]; ++i) channel.push_back(sample(c, i));
  }
  return record;
}

}  // namespace sensor::core::fixtures
