// The writing half of a sensor's CSV data log: a bounded queue of ready rows,
// filled without waiting on the data path, and the loop that writes them to
// the file on the log's own thread.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "core/bounded_queue.hpp"
#include "core/decoding/decoder_model.hpp"

namespace sensor::core::data_log {

// Rows end with CR LF, so an empty entry is free to mark the end of the log.
using RowQueue = BoundedQueue<std::string>;
inline const std::string kEndMarker;
inline constexpr std::size_t kRowQueueCapacity = decoding::DATA_LOG_QUEUE_MAXSIZE;
// Rows reach the file whenever this much is buffered, and at the end.
inline constexpr std::size_t kFileBufferSize = 64 * 1024;
// The writer takes rows in batches at most this often: up to the queue's
// capacity per pause, 200 k rows a second, far above a sensor's rate.
inline constexpr std::chrono::milliseconds kBatchPause{5};

// Creates the file's directory when missing, empties or creates the file and
// writes the header at once; then writes queued rows until the end marker or
// `stop`, then every row still queued, and closes the file. An existing target
// that is not a regular file (a device, a FIFO) is refused, and so is a file
// that another log is writing. Returns the failure's text, or nothing.
std::optional<std::string> write_data_log(const std::string& path, RowQueue& rows, std::stop_token stop);

}  // namespace sensor::core::data_log
