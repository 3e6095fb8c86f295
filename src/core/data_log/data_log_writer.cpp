#include "data_log_writer.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <sys/stat.h>
#include <vector>

#include "core/data_log/csv_rows.hpp"
#include "core/recording/record_sink.hpp"

namespace sensor::core::data_log {

namespace {

using recording::FileSink;

// As the host's OSError shows itself.
std::string error_text(int error, const std::string& path) {
  return "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + path + "'";
}

std::string not_regular_text(const std::string& path) { return "not a regular file: '" + path + "'"; }

class BufferedFile {
 public:
  explicit BufferedFile(std::unique_ptr<FileSink> sink) : sink_(std::move(sink)) { buffer_.reserve(kFileBufferSize); }

  // 0, or the errno of the write that failed.
  int append(std::string_view text) {
    buffer_ += text;
    return buffer_.size() >= kFileBufferSize ? flush() : 0;
  }
  int flush() {
    const int error =
        sink_->write_all(std::span(reinterpret_cast<const std::uint8_t*>(buffer_.data()), buffer_.size()));
    buffer_.clear();
    return error;
  }

 private:
  std::unique_ptr<FileSink> sink_;
  std::string buffer_;
};

std::optional<std::string> open_file(const std::string& path, std::unique_ptr<FileSink>& opened) {
  struct stat status{};
  if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) return not_regular_text(path);
  FileSink::Opened attempt = FileSink::open(path);
  if (!attempt.sink) {
    if (attempt.failed_step == FileSink::Step::Busy) return "another data log is writing '" + path + "'";
    return error_text(attempt.error, attempt.failed_path);
  }
  // Swapped for something else between the look and the open.
  if (::fstat(attempt.sink->fd(), &status) != 0 || !S_ISREG(status.st_mode)) return not_regular_text(path);
  opened = std::move(attempt.sink);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> write_data_log(const std::string& path, RowQueue& rows, std::stop_token stop) {
  std::unique_ptr<FileSink> sink;
  if (auto failure = open_file(path, sink)) return failure;
  BufferedFile file(std::move(sink));
  if (const int error = file.append(kCsvHeader); error != 0) return error_text(error, path);
  if (const int error = file.flush(); error != 0) return error_text(error, path);

  std::vector<std::string> batch;
  bool ended = false;
  std::mutex pause_mutex;
  std::condition_variable_any pause;
  while (!ended && !stop.stop_requested()) {
    batch.clear();
    rows.pop_batch(batch, kRowQueueCapacity, stop, [](const std::string& row) { return row.empty(); });
    for (const std::string& row : batch) {
      if (row.empty()) {
        ended = true;
      } else if (const int error = file.append(row); error != 0) {
        return error_text(error, path);
      }
    }
    // Rows gather meanwhile: producers then queue without waking this thread for each row.
    std::unique_lock lock(pause_mutex);
    if (!ended) pause.wait_for(lock, stop, kBatchPause, [] { return false; });
  }
  // What was queued before, or behind, the end: written all the same. Two
  // rounds of the queue's size bound the drain against a producer that goes on.
  for (int round = 0; round < 2; ++round) {
    batch.clear();
    if (rows.try_pop_batch(batch, kRowQueueCapacity, [](const std::string&) { return true; }) == 0) break;
    for (const std::string& row : batch) {
      if (row.empty()) continue;
      if (const int error = file.append(row); error != 0) return error_text(error, path);
    }
  }
  if (const int error = file.flush(); error != 0) return error_text(error, path);
  return std::nullopt;
}

}  // namespace sensor::core::data_log
