// Streaming reader of a recording: one pass, front to back, through a fixed
// buffer, holding at most one payload. It stops at the first frame cut short,
// the first length above the record limit or the first payload cut short, and
// never looks past that point.
#pragma once

#include "core/recording/byte_source.hpp"
#include "core/recording/recording_format.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace sensor::core::recording {

struct Record {
  std::uint8_t record_type = 0;
  std::uint64_t ts_ms = 0;
  // Valid until the next call of RecordReader::next.
  std::span<const std::uint8_t> payload;
};

enum class ReadStep {
  Record,  // `out` holds the next record
  End,     // the end of the data, or a cut or damaged record
  Error,   // the source failed; error() tells why
};

class RecordReader {
 public:
  static constexpr std::size_t kDefaultBufferSize = 64 * 1024;

  explicit RecordReader(ByteSource& source, std::size_t buffer_size = kDefaultBufferSize);

  // Once End or Error has been returned, every later call returns End.
  ReadStep next(Record& out);
  int error() const { return error_; }
  // Where the record after the last one delivered begins, from where the source began.
  std::uint64_t position() const { return position_; }

 private:
  // Makes `wanted` bytes available from begin_ (wanted <= buffer size);
  // false when the source ends or fails first.
  bool fill(std::size_t wanted);
  // A payload larger than the buffer, read into large_ as its bytes arrive.
  bool read_large(std::size_t length);
  std::size_t available() const { return end_ - begin_; }

  ByteSource& source_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::vector<std::uint8_t> large_;
  std::uint64_t position_ = 0;
  bool finished_ = false;
  bool source_ended_ = false;
  int error_ = 0;
};

}  // namespace sensor::core::recording
