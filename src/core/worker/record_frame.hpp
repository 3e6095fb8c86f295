// The frames in which the worker's record messages cross to the application,
// on the records pipe (frame_pipe.hpp). Written here and read here, nowhere
// else. A frame is the length of its body (4 bytes, little-endian), then the
// body, whose first byte says what it holds:
//  - Records: a batch of record messages as the data loops publish them: the
//    number of records (4 bytes), then each record's mark (1 byte: none or a
//    stream's tag), the tag (8 bytes, when tagged), its MAC (4-byte length,
//    UTF-8) and its record's compact state (4-byte length,
//    core/records/lumet_state.hpp), written straight from the records' values;
//  - Pickled: any other batch, as the pickle of its map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace sensor::core::worker {

// The longest body a frame carries.
inline constexpr std::size_t kMaxFrameBody = 0x7fffffff;
// The length that begins every frame.
inline constexpr std::size_t kFrameHeader = 4;

enum class FrameKind : std::uint8_t { Records = 1, Pickled = 2 };

// How a record is marked: its stream's tag, or nothing.
struct RecordMark {
  enum class Kind : std::uint8_t { None, Stream };
  Kind kind = Kind::None;
  std::uint64_t tag = 0;  // the stream's tag
};

class RecordFrameWriter {
 public:
  // A new frame of records; what the last frame held is dropped.
  void begin_records();
  // The next record: its MAC (UTF-8), its state of `state_size` bytes, which `write_state` writes into the span
  // it is given, and its mark.
  template <typename WriteState>
  void add(std::string_view mac, std::size_t state_size, WriteState&& write_state, RecordMark mark) {
    put_record_head(mac, state_size, mark);
    write_state(std::span<std::uint8_t>(bytes_.data() + bytes_.size() - state_size, state_size));
    ++records_;
  }
  // The frame of the records added since begin_records(); none when its body would be too long. Valid until the
  // next call of any of these.
  std::optional<std::span<const std::uint8_t>> finish_records();
  // The frame of a batch's pickle; none when it is too long. Valid as finish_records' frame.
  std::optional<std::span<const std::uint8_t>> pickled(std::span<const std::uint8_t> pickle);

 private:
  void put_record_head(std::string_view mac, std::size_t state_size, RecordMark mark);
  std::optional<std::span<const std::uint8_t>> framed();

  std::vector<std::uint8_t> bytes_;
  std::uint32_t records_ = 0;
};

// One record of a records frame: its MAC (UTF-8 as written, not checked here), its state and its mark; the spans
// lie in the frame's body.
struct FramedRecord {
  std::span<const std::uint8_t> mac;
  std::span<const std::uint8_t> state;
  RecordMark mark;
};

// The kind of a frame's body; none for an empty body or an unknown kind.
std::optional<FrameKind> frame_kind(std::span<const std::uint8_t> body);
// The records of a Records body, in order, to `records`; false for a body that is not one whole, with nothing
// after its last record. Reads nothing outside `body`.
bool read_records(std::span<const std::uint8_t> body, std::vector<FramedRecord>& records);
// The pickle of a Pickled body.
std::span<const std::uint8_t> pickle_of(std::span<const std::uint8_t> body);

}  // namespace sensor::core::worker
