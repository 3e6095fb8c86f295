/*
 * Wraps one RecordWriter. The record_* methods write and pass the outcome to note, which counts
 * failures only while open. place serves stream starts and configs that must not wait. last_flush_
 * holds the steady-clock ticks of the last periodic flush, shared by flush_if_due and flush_due.
 * start_at_ holds the offset of the last written stream start, which precedes_stream_start
 * compares against. RecorderRegistry holds weak references, so it never keeps a recorder alive.
 */
#include "core/device_link/notification_recorder.hpp"

#include <algorithm>

#include "core/recording/recording_format.hpp"

namespace sensor::core::device_link {

NotificationRecorder::NotificationRecorder(std::unique_ptr<recording::RecordWriter> writer, Clock::time_point now)
    : writer_(std::move(writer)), last_flush_(now.time_since_epoch().count()) {}

std::optional<std::uint64_t> NotificationRecorder::record_data(std::span<const std::uint8_t> notification,
                                                               std::uint64_t ts_ms, Clock::time_point now,
                                                               Clock::duration flush_period) {
  const std::optional<std::uint64_t> at = writer_->write_record(recording::kRecordData, ts_ms, notification);
  note(at.has_value());
  // Checked after every data write, whether or not it succeeded.
  flush_if_due(now, flush_period);
  return at;
}

std::optional<std::uint64_t> NotificationRecorder::record_data_buffered(std::span<const std::uint8_t> notification,
                                                                        std::uint64_t ts_ms, Clock::time_point now,
                                                                        Clock::duration flush_period) {
  // With a flush due, nothing is written, so the caller falls back to record_data, which flushes.
  if (flush_due(now, flush_period)) return std::nullopt;
  return writer_->write_buffered_record(recording::kRecordData, ts_ms, notification);
}

bool NotificationRecorder::flush_due(Clock::time_point now, Clock::duration flush_period) const {
  // Compared in clock ticks: with a 1 s period and the last flush 0.4 s ago, the result is false.
  return now.time_since_epoch().count() - last_flush_.load(std::memory_order_relaxed) >= flush_period.count();
}

bool NotificationRecorder::record_config(std::span<const std::uint8_t> payload, std::uint64_t ts_ms) {
  const bool written = writer_->write_record(recording::kRecordConfig, ts_ms, payload).has_value();
  note(written);
  return written;
}

bool NotificationRecorder::record_stream_mark(const recording::StreamMark& mark, std::uint64_t ts_ms) {
  const bool written =
      writer_->write_record(recording::kRecordStream, ts_ms, recording::encode_stream_mark(mark)).has_value();
  note(written);
  return written;
}

NotificationRecorder::Placed NotificationRecorder::place(std::uint8_t record_type, std::uint64_t ts_ms,
                                                         std::span<const std::uint8_t> payload, bool may_wait,
                                                         std::optional<std::uint64_t>& at) {
  // A closed recording or a failed writer gets no write at all.
  if (closed() || writer_->failed()) return Placed::Closed;
  at = may_wait ? writer_->write_record(record_type, ts_ms, payload)
                : writer_->write_record_unflushed(record_type, ts_ms, payload);
  // Only waiting writes count as failures; an unflushed write that gave nothing is retried by the
  // caller.
  if (may_wait) note(at.has_value());
  // A waiting write that gave nothing is final (Closed). An unflushed one is Busy unless the
  // recording closed or the writer failed meanwhile.
  if (!at) return closed() || writer_->failed() || may_wait ? Placed::Closed : Placed::Busy;
  return Placed::Written;
}

NotificationRecorder::Placed NotificationRecorder::record_stream_start(std::optional<std::uint16_t> switches,
                                                                       std::uint64_t ts_ms, bool may_wait) {
  const std::vector<std::uint8_t> payload = recording::encode_stream_mark({recording::StreamEvent::Start, 0, switches});
  std::optional<std::uint64_t> at;
  const Placed placed = place(recording::kRecordStream, ts_ms, payload, may_wait, at);
  // The release store pairs with the acquire load in precedes_stream_start. Only a written start
  // moves the mark.
  if (placed == Placed::Written) start_at_.store(*at, std::memory_order_release);
  return placed;
}

NotificationRecorder::Placed NotificationRecorder::place_config(std::span<const std::uint8_t> payload,
                                                                std::uint64_t ts_ms) {
  std::optional<std::uint64_t> at;
  // Never waits; the offset is not needed.
  return place(recording::kRecordConfig, ts_ms, payload, false, at);
}

void NotificationRecorder::flush_if_due(Clock::time_point now, Clock::duration flush_period) {
  const Clock::rep now_ticks = now.time_since_epoch().count();
  Clock::rep last = last_flush_.load(std::memory_order_relaxed);
  // Not due: the atomic is left untouched.
  if (now_ticks - last < flush_period.count()) return;
  // One thread flushes per period.
  if (!last_flush_.compare_exchange_strong(last, now_ticks, std::memory_order_relaxed)) return;
  writer_->flush();
}

void NotificationRecorder::close() {
  // closed_ is set before the writer closes, so writes racing with the close are neither counted
  // as failures nor placed.
  closed_.store(true, std::memory_order_release);
  writer_->close();
}

void NotificationRecorder::note(bool written) {
  // Writes that fail after the close are not failures.
  if (!written && !closed()) failures_.fetch_add(1, std::memory_order_relaxed);
}

void RecorderRegistry::add(const std::shared_ptr<NotificationRecorder>& recorder) {
  std::lock_guard lock(mutex_);
  // Expired entries and closed recorders are pruned on each add, so the list holds no more than
  // the recorders still open plus the new one.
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
    // The list is taken out under the lock and closed outside it, so file work never holds the
    // mutex. A recorder added meanwhile goes into the new list and is not closed by this call.
    entries.swap(recorders_);
  }
  std::size_t closed = 0;
  for (const auto& entry : entries) {
    // lock() keeps the recorder alive through its close. One that is already closed is not
    // counted.
    if (const auto recorder = entry.lock(); recorder && !recorder->closed()) {
      recorder->close();
      ++closed;
    }
  }
  return closed;
}

}  // namespace sensor::core::device_link
