/*
 * Frames each record into buffer_ under mutex_ and hands the buffered bytes to the sink through
 * drain_locked: at flush points, on flush, on close and on destruction. Any sink error goes
 * through fail_locked, which drops both the sink and the buffer; report logs the resulting line
 * after the mutex is released. count_record_locked tracks the offset, the record count and the
 * DATA timestamps, and close writes those timestamps over the placeholder header payload. The two
 * buffered paths never wait for the mutex and never reach the sink.
 */
#include "core/recording/record_writer.hpp"

#include "core/recording/recording_format.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace sensor::core::recording {

std::string write_failure_reason(int error_number) {
  // ENOSPC and EACCES/EPERM get fixed messages; any other errno uses the generic category's text.
  if (error_number == ENOSPC) return "磁盘空间不足";
  if (error_number == EACCES || error_number == EPERM) return "没有写入权限或文件被占用";
  return std::error_code(error_number, std::generic_category()).message();
}

RecordWriter::RecordWriter(std::unique_ptr<RecordSink> sink, std::string path, std::int64_t flush_interval,
                           LogSink* log, std::uint64_t header_ts_ms)
    : path_(std::move(path)),
      flush_interval_(flush_interval < 1 ? 1 : static_cast<std::uint64_t>(flush_interval)),
      log_(log),
      sink_(std::move(sink)) {
  buffer_.reserve(kBufferSize);
  // The header goes through write_record with a zero payload, so it counts as record 1 and moves
  // offset_; close later overwrites that payload.
  const HeaderPayloadBytes placeholder = encode_header_payload(0, 0);
  write_record(kRecordHeader, header_ts_ms, placeholder);
}

RecordWriter::~RecordWriter() {
  std::lock_guard lock(mutex_);
  if (!sink_) return;
  // The drain's error is ignored here, and the header is not back-filled.
  drain_locked();
  sink_->close();
}

int RecordWriter::drain_locked() {
  flush_owed_ = false;
  if (buffer_.empty()) return 0;
  const int error = sink_->write_all(buffer_);
  buffer_.clear();
  return error;
}

int RecordWriter::append_locked(std::span<const std::uint8_t> bytes) {
  // Example: with 60 KiB buffered and 8 KiB to add, only 4 KiB of room is left, so the buffer is
  // drained first to keep the bytes in order.
  if (bytes.size() > kBufferSize - buffer_.size()) {
    if (const int error = drain_locked()) return error;
  }
  // Bytes at least a buffer long go straight to the sink after the drain instead of passing
  // through the buffer.
  if (bytes.size() >= kBufferSize) return sink_->write_all(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return 0;
}

std::string RecordWriter::fail_locked(int error_number) {
  if (sink_) {
    sink_->close();
    sink_.reset();
  }
  buffer_.clear();
  // exchange makes only the first failure produce a line, even when several threads fail at once.
  if (failed_.exchange(true, std::memory_order_acq_rel)) return {};
  return "bin 文件写入失败，已停止记录: " + path_ + " (" + write_failure_reason(error_number) + ")";
}

void RecordWriter::report(const std::string& line) {
  if (line.empty()) return;
  log_lazily(log_, LogLevel::Error, kLogTag, [&] { return line; });
}

std::optional<std::uint64_t> RecordWriter::write_record(std::uint8_t record_type, std::uint64_t ts_ms,
                                                        std::span<const std::uint8_t> payload) {
  // The size check comes before the lock; refuse logs the refusal without failing the writer.
  if (payload.size() > kMaxRecordLength) {
    refuse("payload of " + std::to_string(payload.size()) + " bytes exceeds the record limit of " +
           std::to_string(kMaxRecordLength) + " bytes");
    return std::nullopt;
  }
  std::string failure;
  std::optional<std::uint64_t> result;
  {
    std::lock_guard lock(mutex_);
    if (!sink_) return std::nullopt;
    const FrameBytes frame = encode_frame({record_type, ts_ms, static_cast<std::uint32_t>(payload.size())});
    int error = append_locked(frame);
    if (error == 0) error = append_locked(payload);
    if (error == 0) {
      result = count_record_locked(record_type, ts_ms, payload.size());
      // Example: with an interval of 64, the drain follows records 64, 128 and so on, the header
      // being record 1; an owed flush is paid here as well.
      if (count_ % flush_interval_ == 0 || flush_owed_) error = drain_locked();
    }
    if (error != 0) {
      // A record already counted still gives nothing, because fail_locked discards the buffer that
      // held it.
      result.reset();
      failure = fail_locked(error);
    }
  }
  report(failure);
  return result;
}

std::optional<std::uint64_t> RecordWriter::write_buffered_record(std::uint8_t record_type, std::uint64_t ts_ms,
                                                                 std::span<const std::uint8_t> payload) {
  return append_buffered(record_type, ts_ms, payload, false);
}

std::optional<std::uint64_t> RecordWriter::write_record_unflushed(std::uint8_t record_type, std::uint64_t ts_ms,
                                                                  std::span<const std::uint8_t> payload) {
  return append_buffered(record_type, ts_ms, payload, true);
}

std::optional<std::uint64_t> RecordWriter::append_buffered(std::uint8_t record_type, std::uint64_t ts_ms,
                                                           std::span<const std::uint8_t> payload, bool at_flush_point) {
  if (payload.size() > kMaxRecordLength) return std::nullopt;
  // try_to_lock: when another thread holds the writer, this returns nothing instead of waiting.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !sink_) return std::nullopt;
  // The room check covers both the frame and the payload, so appending here never needs a drain.
  if (kFrameSize + payload.size() > kBufferSize - buffer_.size()) return std::nullopt;
  const bool flush_point = (count_ + 1) % flush_interval_ == 0;
  // Example: with an interval of 64 and count_ at 63, the next record lands on a flush point;
  // write_buffered_record declines it, while write_record_unflushed takes it and leaves the flush
  // owed to the next write_record.
  if (!at_flush_point && (flush_point || flush_owed_)) return std::nullopt;
  const FrameBytes frame = encode_frame({record_type, ts_ms, static_cast<std::uint32_t>(payload.size())});
  buffer_.insert(buffer_.end(), frame.begin(), frame.end());
  buffer_.insert(buffer_.end(), payload.begin(), payload.end());
  flush_owed_ = flush_owed_ || flush_point;
  return count_record_locked(record_type, ts_ms, payload.size());
}

std::uint64_t RecordWriter::count_record_locked(std::uint8_t record_type, std::uint64_t ts_ms,
                                                std::size_t payload_size) {
  const std::uint64_t at = offset_;
  // offset_ counts buffered bytes too, so the returned offset is where the frame will land in the
  // file.
  offset_ += kFrameSize + payload_size;
  ++count_;
  if (record_type == kRecordData) {
    // The first DATA timestamp is set only once; the last is overwritten by every DATA record.
    if (!first_data_ts_) first_data_ts_ = ts_ms;
    last_data_ts_ = ts_ms;
  }
  return at;
}

void RecordWriter::flush() {
  std::string failure;
  {
    std::lock_guard lock(mutex_);
    if (!sink_) return;
    if (const int error = drain_locked()) failure = fail_locked(error);
  }
  report(failure);
}

void RecordWriter::close() {
  std::string failure;
  {
    std::lock_guard lock(mutex_);
    if (!sink_) return;
    int error = drain_locked();
    if (error == 0) {
      // Without any DATA record, both timestamps are written as 0.
      const HeaderPayloadBytes span = encode_header_payload(first_data_ts_.value_or(0), last_data_ts_.value_or(0));
      error = sink_->write_at(kHeaderPayloadOffset, span);
    }
    if (error != 0) {
      failure = fail_locked(error);
    } else {
      // Only the successful path closes the sink here; on error, fail_locked has already closed
      // it.
      sink_->close();
      sink_.reset();
    }
  }
  report(failure);
}

void RecordWriter::refuse(std::string_view reason) {
  {
    std::lock_guard lock(mutex_);
    // The lock only checks whether the writer is open; the logging happens after it is released.
    if (!sink_) return;
  }
  log_lazily(log_, LogLevel::Error, kLogTag,
             [&] { return "bin record refused: " + path_ + " (" + std::string(reason) + ")"; });
}

WriterState RecordWriter::state() const {
  std::lock_guard lock(mutex_);
  // The fields are copied together under the lock, so the snapshot is consistent.
  return WriterState{count_, offset_, first_data_ts_, last_data_ts_, sink_ != nullptr};
}

}  // namespace sensor::core::recording
