// Thread-safe writer of one recording. Records are framed into a buffer that
// reaches the file every `flush_interval` records (and on flush and close);
// close back-fills the header payload with the first and last DATA
// timestamps. The first write failure logs one error line, closes the file
// and turns every later call into a no-op, so callers see failures only as
// empty results and the failed flag. Calls that could not be read back are
// refused one by one and leave the writer open.
#pragma once

#include "core/log_sink.hpp"
#include "core/recording/record_sink.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sensor::core::recording {

inline constexpr std::string_view kLogTag = "Quillet";
inline constexpr std::uint64_t kDefaultFlushInterval = 64;

struct WriterState {
  std::uint64_t count = 0;   // records written, the header included
  std::uint64_t offset = 0;  // where the next record starts
  std::optional<std::uint64_t> first_data_ts;
  std::optional<std::uint64_t> last_data_ts;
  bool open = false;
};

// The reason in a write failure's error line.
std::string write_failure_reason(int error_number);

class RecordWriter {
 public:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  // Writes the header record (timestamp `header_ts_ms`, payload (0, 0)); a
  // failure there leaves the writer failed. flush_interval below 1 counts as 1.
  RecordWriter(std::unique_ptr<RecordSink> sink, std::string path, std::int64_t flush_interval, LogSink* log,
               std::uint64_t header_ts_ms);
  ~RecordWriter();  // hands buffered bytes to the file; only close() back-fills the header

  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // The offset of the record's frame, or nothing when nothing was written.
  std::optional<std::uint64_t> write_record(std::uint8_t record_type, std::uint64_t ts_ms,
                                            std::span<const std::uint8_t> payload);
  // write_record for a record that only joins the buffer: nothing, and nothing
  // written, when the record would reach the file (the buffer full, a flush
  // point) or be refused, or another thread holds the writer. So a caller that
  // must not wait or touch the file meanwhile tries this first.
  std::optional<std::uint64_t> write_buffered_record(std::uint8_t record_type, std::uint64_t ts_ms,
                                                     std::span<const std::uint8_t> payload);
  // write_buffered_record for a record that must not wait for the file even at
  // a flush point: that flush is owed to the next record written. Nothing, and
  // nothing written, when the buffer has no room or another thread holds the
  // writer.
  std::optional<std::uint64_t> write_record_unflushed(std::uint8_t record_type, std::uint64_t ts_ms,
                                                      std::span<const std::uint8_t> payload);
  void flush();
  void close();

  // Logs that one call was refused before anything was written (a value that
  // fits no frame field); the writer stays as it is. Nothing is logged once
  // the writer is closed or failed.
  void refuse(std::string_view reason);

  bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
  WriterState state() const;
  const std::string& path() const { return path_; }
  std::uint64_t flush_interval() const { return flush_interval_; }

 private:
  int append_locked(std::span<const std::uint8_t> bytes);
  // write_buffered_record's and write_record_unflushed's append; `at_flush_point`: whether it may land on one.
  std::optional<std::uint64_t> append_buffered(std::uint8_t record_type, std::uint64_t ts_ms,
                                               std::span<const std::uint8_t> payload, bool at_flush_point);
  // Counts an appended record; where its frame starts.
  std::uint64_t count_record_locked(std::uint8_t record_type, std::uint64_t ts_ms, std::size_t payload_size);
  int drain_locked();
  // Marks the writer failed and closes the file; the error line to log after
  // unlocking, or nothing when a failure was already reported.
  std::string fail_locked(int error_number);
  void report(const std::string& line);

  const std::string path_;
  const std::uint64_t flush_interval_;
  LogSink* const log_;

  mutable std::mutex mutex_;
  std::unique_ptr<RecordSink> sink_;  // null once closed or failed
  std::vector<std::uint8_t> buffer_;
  std::uint64_t count_ = 0;
  std::uint64_t offset_ = 0;
  bool flush_owed_ = false;  // a record written unflushed landed on a flush point
  std::optional<std::uint64_t> first_data_ts_;
  std::optional<std::uint64_t> last_data_ts_;
  std::atomic<bool> failed_{false};
};

}  // namespace sensor::core::recording
