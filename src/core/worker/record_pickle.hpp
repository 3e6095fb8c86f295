// A batch of record messages written as pickle bytes (protocol 4) that
// pickle.loads reads back into
//   {"type": "drovik_batch", "records": [{"type": "drovik", "device_mac": mac,
//    "data": <module>.<function>(state), and "stream": tag when tagged}, ...]}
// exactly as it reads what pickle.dumps makes of those maps, but written
// straight from the records' C++ values: no map or state object is made to be
// pickled. Each key, MAC and the rebuilding function is written once a batch
// and referred to after, so the reader makes each of them once too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sensor::core::worker {

// How a record is marked: its stream's tag, or nothing.
struct RecordMark {
  enum class Kind { None, Stream };
  Kind kind = Kind::None;
  std::uint64_t tag = 0;  // the stream's tag
};

class RecordBatchPickle {
 public:
  // The function that rebuilds a record from its state, by its module and name.
  RecordBatchPickle(std::string module, std::string function);

  // A new batch; what the last one wrote is dropped.
  void clear();
  // The next record: its MAC (UTF-8), its state of `state_size` bytes, which `write_state` writes into the span
  // it is given, and its mark.
  template <typename WriteState>
  void add(std::string_view mac, std::size_t state_size, WriteState&& write_state, RecordMark mark) {
    begin_record(mac, state_size);
    write_state(std::span<std::uint8_t>(bytes_.data() + bytes_.size() - state_size, state_size));
    end_record(mark);
  }
  // The batch's pickle; valid until the next clear() or add().
  std::span<const std::uint8_t> finish();
  std::size_t records() const { return records_; }

 private:
  void begin_record(std::string_view mac, std::size_t state_size);
  void end_record(RecordMark mark);
  void put(std::uint8_t opcode) { bytes_.push_back(opcode); }
  void put_text(std::string_view text);
  // `text`, written and memoized at its first use in the batch and fetched from the memo after.
  void put_memoized_text(std::string_view text, std::optional<std::uint32_t>& memo);
  void put_memo_get(std::uint32_t index);
  std::uint32_t memoize();
  void put_unsigned(std::uint64_t value);

  std::string module_, function_;
  std::vector<std::uint8_t> bytes_;
  std::size_t records_ = 0;
  std::uint32_t memo_size_ = 0;
  std::optional<std::uint32_t> type_key_, record_kind_, mac_key_, data_key_, stream_key_, rebuild_;
  struct Mac {
    std::string text;
    std::uint32_t memo;
  };
  std::vector<Mac> macs_;  // the MACs of the batch so far: a few sensors
};

// One record of a batch read back from its pickle: its MAC (UTF-8, as pickle writes text), its state and its
// mark; the spans lie in the pickle.
struct PickledRecord {
  std::span<const std::uint8_t> mac;
  std::span<const std::uint8_t> state;
  RecordMark mark;
};

// The records of a pickle that a RecordBatchPickle of the same rebuilding function wrote, read from its bytes
// alone, in order, to `records`; false for any other bytes, which pickle.loads is for. Reads nothing outside
// `pickle`.
bool read_record_batch(std::span<const std::uint8_t> pickle, std::string_view module, std::string_view function,
                       std::vector<PickledRecord>& records);

}  // namespace sensor::core::worker
