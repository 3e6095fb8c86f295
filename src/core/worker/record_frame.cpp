/*
 * Builds and reads the records pipe's frames. RecordFrameWriter fills one reused buffer:
 * begin_records writes zeroed length and count fields, each add appends a record head and lets the
 * caller write the state in place, and finish_records patches the count and the length; pickled
 * frames a pickle the same way. The returned spans point into that buffer. read_records parses a
 * Records body back into spans over the body, checking every length against what is left.
 */
#include "core/worker/record_frame.hpp"

#include <algorithm>

namespace sensor::core::worker {

namespace {

// The count follows the 4-byte length and the kind byte, at offset 5.
constexpr std::size_t kRecordCountAt = kFrameHeader + 1;

void put_le(std::vector<std::uint8_t>& bytes, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void set_le32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

void RecordFrameWriter::begin_records() {
  // The length stays zero until framed() patches it, the count until finish_records does.
  bytes_.assign(kFrameHeader, 0);
  bytes_.push_back(static_cast<std::uint8_t>(FrameKind::Records));
  put_le(bytes_, 0, 4);
  records_ = 0;
}

void RecordFrameWriter::put_record_head(std::string_view mac, std::size_t state_size, RecordMark mark) {
  bytes_.push_back(static_cast<std::uint8_t>(mark.kind));
  if (mark.kind == RecordMark::Kind::Stream) put_le(bytes_, mark.tag, 8);
  // A length past 4 bytes is cut here and refused as a whole by finish_records: the body is too long anyway.
  put_le(bytes_, mac.size(), 4);
  bytes_.insert(bytes_.end(), mac.begin(), mac.end());
  put_le(bytes_, state_size, 4);
  // Zeroed room that add then hands to write_state; this resize can move the buffer, so add takes
  // its span only afterwards.
  bytes_.resize(bytes_.size() + state_size);
}

std::optional<std::span<const std::uint8_t>> RecordFrameWriter::finish_records() {
  // Example: one untagged record with a 2-byte MAC and a 3-byte state gives a body of 1 + 4 + 1 +
  // 4 + 2 + 4 + 3 = 19 bytes, and 19 goes into the frame's first four bytes.
  set_le32(bytes_, kRecordCountAt, records_);
  return framed();
}

std::optional<std::span<const std::uint8_t>> RecordFrameWriter::pickled(std::span<const std::uint8_t> pickle) {
  bytes_.assign(kFrameHeader, 0);
  bytes_.push_back(static_cast<std::uint8_t>(FrameKind::Pickled));
  bytes_.insert(bytes_.end(), pickle.begin(), pickle.end());
  return framed();
}

std::optional<std::span<const std::uint8_t>> RecordFrameWriter::framed() {
  const std::size_t body = bytes_.size() - kFrameHeader;
  // The body is measured without the 4-byte length, so the limit bounds the value the length field
  // states.
  if (body > kMaxFrameBody) return std::nullopt;
  set_le32(bytes_, 0, static_cast<std::uint32_t>(body));
  return std::span<const std::uint8_t>(bytes_);
}

std::optional<FrameKind> frame_kind(std::span<const std::uint8_t> body) {
  if (body.empty()) return std::nullopt;
  switch (body[0]) {
    case static_cast<std::uint8_t>(FrameKind::Records): return FrameKind::Records;
    case static_cast<std::uint8_t>(FrameKind::Pickled): return FrameKind::Pickled;
    default: return std::nullopt;
  }
}

namespace {

// A records body read in order, every length checked against what is left.
class RecordsBody {
 public:
  explicit RecordsBody(std::span<const std::uint8_t> body) : in_(body) {}

  bool number(std::size_t size, std::uint64_t& value) {
    // at_ never passes the end, so this difference cannot underflow; a short read leaves at_ where
    // it was.
    if (in_.size() - at_ < size) return false;
    value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{in_[at_ + i]} << (8 * i);
    at_ += size;
    return true;
  }

  bool counted(std::span<const std::uint8_t>& out) {
    std::uint64_t size = 0;
    // The length is compared as 64 bits before the cast, so one larger than the rest is refused
    // rather than truncated.
    if (!number(4, size) || in_.size() - at_ < size) return false;
    out = in_.subspan(at_, static_cast<std::size_t>(size));
    at_ += static_cast<std::size_t>(size);
    return true;
  }

  bool record(FramedRecord& record) {
    std::uint64_t mark = 0;
    if (!number(1, mark) || mark > static_cast<std::uint8_t>(RecordMark::Kind::Stream)) return false;
    record.mark.kind = static_cast<RecordMark::Kind>(mark);
    record.mark.tag = 0;
    if (record.mark.kind == RecordMark::Kind::Stream && !number(8, record.mark.tag)) return false;
    return counted(record.mac) && counted(record.state);
  }

  bool at_end() const { return at_ == in_.size(); }
  void skip(std::size_t size) { at_ += size; }
  std::size_t left() const { return in_.size() - at_; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
};

// The least a record takes: its mark, and the lengths of its MAC and its state.
constexpr std::size_t kLeastRecord = 1 + 4 + 4;

}  // namespace

bool read_records(std::span<const std::uint8_t> body, std::vector<FramedRecord>& records) {
  records.clear();
  if (frame_kind(body) != FrameKind::Records) return false;
  RecordsBody in(body);
  // frame_kind has confirmed that the kind byte is there.
  in.skip(1);
  std::uint64_t count = 0;
  // A count that the bytes left cannot hold is refused before room is made for it.
  if (!in.number(4, count) || count > in.left() / kLeastRecord) return false;
  records.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    FramedRecord record;
    // On a failure, records keeps those read before it.
    if (!in.record(record)) return false;
    records.push_back(record);
  }
  // Any byte after the last record makes the body invalid.
  return in.at_end();
}

// The body must hold at least its kind byte; the pickle is everything after it, possibly nothing.
std::span<const std::uint8_t> pickle_of(std::span<const std::uint8_t> body) { return body.subspan(1); }

}  // namespace sensor::core::worker
