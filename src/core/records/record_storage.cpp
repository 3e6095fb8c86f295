#include "core/records/record_storage.hpp"

#include <utility>

namespace sensor::core::records {

std::size_t RecordStorage::sample_bytes_of(const LumetRecord& record) {
  std::size_t bytes = 0;
  record.channel_samples.for_each_storage(
      [&](const std::vector<SampleValue>& channel) { bytes += channel.capacity() * sizeof(SampleValue); });
  return bytes;
}

void RecordStorage::give_back(LumetRecord& record) {
  LumetRecord shell;
  std::swap(shell, record);
  shell.reset();
  const std::size_t bytes = sample_bytes_of(shell);
  if (bytes == 0) return;  // nothing worth keeping, and it would stand in front of what is
  {
    std::lock_guard lock(mutex_);
    if (kept_.size() < kMaxRecords && kept_bytes_ + bytes <= kMaxBytes) {
      kept_bytes_ += bytes;
      kept_.push_back(std::move(shell));
      return;
    }
  }
  // No room: the storage is freed here, outside the lock.
}

void RecordStorage::take(LumetRecord& record) {
  std::lock_guard lock(mutex_);
  if (kept_.empty()) return;
  kept_bytes_ -= sample_bytes_of(kept_.back());
  std::swap(record, kept_.back());
  kept_.pop_back();
  record.reset();
}

std::size_t RecordStorage::kept() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

}  // namespace sensor::core::records
