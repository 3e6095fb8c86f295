/*
 * Implements next: it reads a fixed frame header from the buffer, then reads the payload in place
 * when it fits the buffer, or into large_ when it does not. fill and read_large both mark the
 * source ended on a count of 0 or below and keep any errno, which stop then turns into Error or
 * End. position_ advances only for a record delivered whole.
 */
#include "core/recording/record_reader.hpp"

#include <algorithm>
#include <cstring>

namespace sensor::core::recording {

RecordReader::RecordReader(ByteSource& source, std::size_t buffer_size)
    : source_(source),
      buffer_(new std::uint8_t[std::max(buffer_size, kFrameSize)]),
      capacity_(std::max(buffer_size, kFrameSize)) {}

bool RecordReader::fill(std::size_t wanted) {
  if (available() >= wanted) return true;
  if (source_ended_) return false;
  // The unread bytes move to the front only when the room past begin_ is too small. Example: with
  // capacity 64 KiB, begin_ at 60 KiB and 8 KiB wanted, they are moved first.
  if (capacity_ - begin_ < wanted) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, available());
    end_ -= begin_;
    begin_ = 0;
  }
  while (available() < wanted) {
    const std::ptrdiff_t count = source_.read_some({buffer_.get() + end_, capacity_ - end_});
    if (count <= 0) {
      source_ended_ = true;
      if (count < 0) error_ = static_cast<int>(-count);
      return false;
    }
    end_ += static_cast<std::size_t>(count);
  }
  return true;
}

bool RecordReader::read_large(std::size_t length) {
  large_.clear();
  const std::size_t buffered = available();
  // The bytes already buffered are the start of the payload, so they go into large_ first; the
  // buffer is then left empty for the next frame.
  large_.insert(large_.end(), buffer_.get() + begin_, buffer_.get() + end_);
  begin_ = end_ = 0;
  std::size_t have = buffered;
  while (have < length) {
    if (source_ended_) return false;
    // Grown as the bytes arrive, so that a damaged length field on a short file
    // costs memory in proportion to the bytes really there.
    const std::size_t step = std::min(length - have, std::max(capacity_, have));
    large_.resize(have + step);
    std::size_t got = 0;
    while (got < step) {
      const std::ptrdiff_t count = source_.read_some({large_.data() + have + got, step - got});
      if (count <= 0) {
        source_ended_ = true;
        if (count < 0) error_ = static_cast<int>(-count);
        return false;
      }
      got += static_cast<std::size_t>(count);
    }
    have += got;
  }
  return true;
}

ReadStep RecordReader::next(Record& out) {
  if (finished_) return ReadStep::End;
  const auto stop = [this] {
    finished_ = true;
    return error_ != 0 ? ReadStep::Error : ReadStep::End;
  };
  // large_ keeps the previous payload until this point, which is why a payload stays valid only
  // until the next call.
  if (large_.capacity() > capacity_) {
    // Give a large payload's memory back once the caller is done with it.
    std::vector<std::uint8_t>().swap(large_);
  }
  if (!fill(kFrameSize)) return stop();
  const Frame frame = decode_frame(std::span<const std::uint8_t, kFrameSize>(buffer_.get() + begin_, kFrameSize));
  begin_ += kFrameSize;
  // A length above the limit is taken as damage, and reading stops there.
  if (frame.length > kMaxRecordLength) return stop();
  out.record_type = frame.record_type;
  out.ts_ms = frame.ts_ms;
  if (frame.length <= capacity_) {
    if (!fill(frame.length)) return stop();
    // A payload that fits is handed out straight from the buffer, with no copy.
    out.payload = {buffer_.get() + begin_, frame.length};
    begin_ += frame.length;
  } else {
    if (!read_large(frame.length)) return stop();
    out.payload = {large_.data(), frame.length};
  }
  position_ += kFrameSize + frame.length;
  return ReadStep::Record;
}

}  // namespace sensor::core::recording
