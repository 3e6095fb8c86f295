#include "core/decoding/template_state.hpp"

#include <algorithm>
#include <utility>

namespace sensor::core::decoding {

bool usable_for_decoding(const LumetRecord& config) {
  return config.package_sample_count > 0 && config.package_sample_count <= kMaxPackageSampleCount &&
         config.channel_count > 0 && config.channel_count <= kMaxTemplateChannels &&
         config.package_sample_count * real_channel_count(config) <= kMaxValuesPerPackage &&
         config.min_package_sample_count > 0 && config.min_package_sample_count <= kMaxMinPackageSampleCount &&
         !(config.k <= 0.0);  // a K that is no number scales to NaN, like any other K
}

std::int64_t real_channel_count(const LumetRecord& config) {
  std::int64_t count = 0;
  for (std::int64_t c = 0; c < config.channel_count && c < 64; ++c) count += channel_enabled(config, c) ? 1 : 0;
  return count;
}

void resize_channels(ChannelSamples& channels, std::size_t count) {
  while (channels.channel_count() < count) channels.add_channel();
  if (channels.channel_count() == count) return;
  // Dropping channels at the end happens only when a layout changed under the
  // samples. ChannelSamples can only empty all channels at once, so the ones
  // that stay are swapped out and back in around the reset.
  std::vector<std::vector<SampleValue>> kept(count);
  for (std::size_t c = 0; c < count; ++c) std::swap(kept[c], channels.channel(c));
  channels.reset(count);
  for (std::size_t c = 0; c < count; ++c) std::swap(kept[c], channels.channel(c));
}

void PendingList::push(std::int64_t index, std::span<const std::uint8_t> bytes) {
  Entry entry;
  entry.index = index;
  if (!spare_buffers_.empty()) {
    entry.bytes = std::move(spare_buffers_.back());
    spare_buffers_.pop_back();
  }
  entry.bytes.assign(bytes.begin(), bytes.end());
  entries_.push_back(std::move(entry));
}

PendingList::Entry PendingList::take(std::size_t position) {
  Entry entry = std::move(entries_[position]);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
  return entry;
}

void PendingList::recycle(Entry&& entry) {
  // Never more spare buffers than the list can hold entries.
  if (spare_buffers_.size() >= PENDING_PACKAGE_MAX + 1) return;
  entry.bytes.clear();
  spare_buffers_.push_back(std::move(entry.bytes));
}

void PendingList::clear() {
  while (!entries_.empty()) recycle(take(entries_.size() - 1));
}

std::optional<std::string> LayoutFit::unfit(std::int64_t data_type) const {
  if (taken > 0 || refused == 0) return std::nullopt;
  return "no " + data_type_name(data_type) + " package of " + std::to_string(refused) +
         " fits the recording's configuration: " + first_refusal;
}

}  // namespace sensor::core::decoding
