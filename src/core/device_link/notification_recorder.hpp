// The recording of one connection: every data notification as a DATA record,
// in arrival order, the replay configuration as a CONFIG record, where streams
// began and ended as STREAM records (core/recording/stream_mark.hpp). The writer
// reaches the file every 64 records by itself; this adds a flush once a
// period has passed since the last one, so that a process that ends without
// closing loses at most about one period. Closing back-fills the header and
// may happen more than once, from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/recording/record_writer.hpp"
#include "core/recording/stream_mark.hpp"

namespace sensor::core::device_link {

class NotificationRecorder {
 public:
  using Clock = std::chrono::steady_clock;

  NotificationRecorder(std::unique_ptr<recording::RecordWriter> writer, Clock::time_point now);

  // Where the DATA record starts in the file; nothing when it was not written.
  std::optional<std::uint64_t> record_data(std::span<const std::uint8_t> notification, std::uint64_t ts_ms,
                                           Clock::time_point now, Clock::duration flush_period);
  // record_data for a notification that only joins the writer's buffer, with
  // no flush due: nothing, and nothing recorded, when it would reach the file or
  // wait for another thread; record_data then records it.
  std::optional<std::uint64_t> record_data_buffered(std::span<const std::uint8_t> notification, std::uint64_t ts_ms,
                                                    Clock::time_point now, Clock::duration flush_period);
  // False when nothing was written (closed, or the writer failed).
  bool record_config(std::span<const std::uint8_t> payload, std::uint64_t ts_ms);
  bool record_stream_mark(const recording::StreamMark& mark, std::uint64_t ts_ms);

  // Where a record that marks one point of the stream went. Busy: try again
  // once the writer is free (a thread writes the file). Closed: there is no
  // recording to mark.
  enum class Placed { Written, Busy, Closed };
  // A stream's start with the switches its decoder holds for it, recorded at
  // the moment its decoder drops what came before. Unless `may_wait`, without
  // waiting for another thread or the file, so that the caller's hold of the
  // data path spans both.
  Placed record_stream_start(std::optional<std::uint16_t> switches, std::uint64_t ts_ms, bool may_wait);
  // A CONFIG record at the moment its decoder is told the configuration, without
  // waiting for another thread or the file.
  Placed place_config(std::span<const std::uint8_t> payload, std::uint64_t ts_ms);
  // Whether the DATA record at `offset` came before the last stream start: a
  // notification recorded before a start but queued after it belongs to no
  // stream, as the recording says.
  bool precedes_stream_start(std::uint64_t offset) const { return offset < start_at_.load(std::memory_order_acquire); }
  void flush_if_due(Clock::time_point now, Clock::duration flush_period);
  // Hands the buffer to the file now, once the writer is free.
  void flush() { writer_->flush(); }
  void close();

  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Records that could not be written while the recording was open.
  std::uint64_t failures() const { return failures_.load(std::memory_order_relaxed); }
  const std::string& path() const { return writer_->path(); }
  recording::WriterState state() const { return writer_->state(); }

 private:
  void note(bool written);
  // The record written in place, or nothing; `may_wait` as record_stream_start's.
  Placed place(std::uint8_t record_type, std::uint64_t ts_ms, std::span<const std::uint8_t> payload, bool may_wait,
               std::optional<std::uint64_t>& at);
  bool flush_due(Clock::time_point now, Clock::duration flush_period) const;

  const std::unique_ptr<recording::RecordWriter> writer_;
  std::atomic<Clock::rep> last_flush_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> failures_{0};
  std::atomic<std::uint64_t> start_at_{0};  // where the last stream start's record begins
};

// The recordings of the process that are still open, so that they can all be
// closed before it ends. Entries of recordings that are gone are dropped as
// new ones come.
class RecorderRegistry {
 public:
  void add(const std::shared_ptr<NotificationRecorder>& recorder);
  // Closes every recording still open; how many that were.
  std::size_t close_all();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<NotificationRecorder>> recorders_;
};

}  // namespace sensor::core::device_link
