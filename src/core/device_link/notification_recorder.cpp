#include "core/device_link/notification_recorder.hpp"

#include <algorithm>

#include "core/recording/recording_format.hpp"

namespace sensor::core::device_link {

NotificationRecorder::NotificationRecorder(std::unique_ptr<recording::RecordWriter> writer, Clock::time_point now)
    : writer_(std::move(writer)), last_flush_(now.time_since_epoch().count()) {}

void NotificationRecorder::record_data(std::span<const std::uint8_t> notification, std::uint64_t ts_ms,
                                       Clock::time_point now, Clock::duration flush_period) {
  note(writer_->write_record(recording::kRecordData, ts_ms, notification).has_value());
  flush_if_due(now, flush_period);
}

bool NotificationRecorder::record_data_buffered(std::span<const std::uint8_t> notification, std::uint64_t ts_ms,
                                                Clock::time_point now, Clock::duration flush_period) {
  if (flush_due(now, flush_period)) return false;
  return writer_->write_buffered_record(recording::kRecordData, ts_ms, notification).has_value();
}

bool NotificationRecorder::flush_due(Clock::time_point now, Clock::duration flush_period) const {
  return now.time_since_epoch().count() - last_flush_.load(std::memory_order_relaxed) >= flush_period.count();
}

bool NotificationRecorder::record_config(std::span<const std::uint8_t> payload, std::uint64_t ts_ms) {
  const bool written = writer_->write_record(recording::kRecordConfig, ts_ms, payload).has_value();
  note(written);
  return written;
}

void NotificationRecorder::flush_if_due(Clock::time_point now, Clock::duration flush_period) {
  const Clock::rep now_ticks = now.time_since_epoch().count();
  Clock::rep last = last_flush_.load(std::memory_order_relaxed);
  if (now_ticks - last < flush_period.count()) return;
  // One thread flushes per period.
  if (!last_flush_.compare_exchange_strong(last, now_ticks, std::memory_order_relaxed)) return;
  writer_->flush();
}

void NotificationRecorder::close() {
  closed_.store(true, std::memory_order_release);
  writer_->close();
}

void NotificationRecorder::note(bool written) {
  if (!written && !closed()) failures_.fetch_add(1, std::memory_order_relaxed);
}

void RecorderRegistry::add(const std::shared_ptr<NotificationRecorder>& recorder) {
  std::lock_guard lock(mutex_);
  std::erase_if(recorders_, [](const std::weak_ptr<NotificationRecorder>& entry) {
    const auto held = entry.lock();
    return !held || held->closed();
  });
  recorders_.push_back(recorder);
}

std::size_t RecorderRegistry::close_all() {
  std::vector<std::weak_ptr<NotificationRecorder>> entries;
  {
    std::lock_guard lock(mutex_);
    entries.swap(recorders_);
  }
  std::size_t closed = 0;
  for (const auto& entry : entries) {
    if (const auto recorder = entry.lock(); recorder && !recorder->closed()) {
      recorder->close();
      ++closed;
    }
  }
  return closed;
}

}  // namespace sensor::core::device_link
