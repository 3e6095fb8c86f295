/*
 * Helpers behind a template record: the decodability check, channel and pending lists that keep
 * their buffers for reuse, and the record's reset.
 */
#include "core/template_state.hpp"

#include <cmath>
#include <utility>

namespace sensor::core {

bool TemplateConfig::usable_for_decoding() const {
  return packageSampleCount > 0 && packageSampleCount <= kMaxPackageSampleCount && channelCount > 0 &&
         channelCount <= kMaxTemplateChannels && minPackageSampleCount > 0 &&
         minPackageSampleCount <= kMaxMinPackageSampleCount && K > 0.0 && std::isfinite(K);
}

void ChannelLists::reset() {
  // Only the lists in use are cleared; the ones past count_ were already emptied by resize, and
  // every list keeps its capacity.
  for (std::size_t c = 0; c < count_; ++c) storage_[c].clear();
  count_ = 0;
}

void ChannelLists::resize(std::size_t n) {
  // storage_ only grows: resize(8) and then resize(3) leaves lists 3 to 7 empty but allocated.
  if (storage_.size() < n) storage_.resize(n);
  for (std::size_t c = n; c < count_; ++c) storage_[c].clear();
  count_ = n;
}

void PendingList::push(std::int64_t index, std::span<const std::uint8_t> bytes) {
  Entry entry;
  entry.index = index;
  // A spare buffer is taken when there is one, so assign writes into capacity that already exists.
  if (!spare_buffers_.empty()) {
    entry.bytes = std::move(spare_buffers_.back());
    spare_buffers_.pop_back();
  }
  entry.bytes.assign(bytes.begin(), bytes.end());
  entries_.push_back(std::move(entry));
}

PendingList::Entry PendingList::take(std::size_t position) {
  Entry entry = std::move(entries_[position]);
  // The erase shifts the later entries down, which keeps the list oldest first.
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
  return entry;
}

void PendingList::recycle(Entry&& entry) {
  // Never more spare buffers than the list can hold entries.
  if (spare_buffers_.size() >= PENDING_PACKAGE_MAX + 1) return;
  entry.bytes.clear();
  spare_buffers_.push_back(std::move(entry.bytes));
}

// Taking from the back shifts no entries, and each buffer goes to the spares until they reach
// their cap.
void PendingList::clear() {
  while (!entries_.empty()) recycle(take(entries_.size() - 1));
}

void TemplateState::clear() {
  // pending is left as it is here, and lastPackageCounter goes to -1 rather than its default of 0.
  channels.reset();
  lastPackageCounter = -1;
  lastPackageIndex = 0;
  lostPackageCount = 0;
}

}  // namespace sensor::core
