/*
 * Writes a batch of records as a protocol-4 pickle, and reads back exactly the grammar it writes.
 * The pickle builds a dict whose "type" is the batch kind and whose "records" list holds one dict
 * per record: its type, its kind, its MAC, "data" made by calling the configured module function
 * on the state bytes, and an optional stream tag. A batch goes clear (or the constructor), then
 * begin_record and end_record for each record, then finish. Repeated keys, MACs and the function
 * are memoized on first use and fetched after; BatchReader keeps a memo of its own in the same
 * order and checks each fetch against the kind of entry expected.
 */
#include "core/worker/record_pickle.hpp"

#include <algorithm>
#include <utility>

#include "core/worker/record_batch.hpp"

namespace sensor::core::worker {

namespace {

// The opcodes of pickle's protocol 4 that a batch takes.
enum PickleOpcode : std::uint8_t {
  kOpProto = 0x80,
  kOpStop = '.',
  kOpMark = '(',
  kOpEmptyDict = '}',
  kOpEmptyList = ']',
  kOpSetItems = 'u',
  kOpAppends = 'e',
  kOpShortUnicode = 0x8c,
  kOpUnicode = 'X',
  kOpShortBytes = 'C',
  kOpBytes = 'B',
  kOpBytes8 = 0x8e,
  kOpUnicode8 = 0x8d,
  kOpStackGlobal = 0x93,
  kOpMemoize = 0x94,
  kOpGet = 'h',
  kOpLongGet = 'j',
  kOpTuple1 = 0x85,
  kOpReduce = 'R',
  kOpInt1 = 'K',
  kOpInt2 = 'M',
  kOpLong1 = 0x8a,
};

constexpr std::uint8_t kPickleProtocol = 4;
constexpr std::string_view kPickledTypeKey = "type";
constexpr std::string_view kPickledRecordKind = "drovik";
constexpr std::string_view kPickledMacKey = "device_mac";
constexpr std::string_view kPickledDataKey = "data";
constexpr std::string_view kPickledStreamKey = "stream";
constexpr std::string_view kPickledRecordsKey = "records";

void put_little_endian(std::vector<std::uint8_t>& bytes, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

RecordBatchPickle::RecordBatchPickle(std::string module, std::string function)
    : module_(std::move(module)), function_(std::move(function)) {
  // Starts the buffer with the batch's prelude, so records can be added at once.
  clear();
}

void RecordBatchPickle::clear() {
  bytes_.clear();
  records_ = 0;
  memo_size_ = 0;
  // The memo starts empty in each pickle, so every index remembered from the last one is dropped.
  for (auto* memo : {&type_key_, &record_kind_, &mac_key_, &data_key_, &stream_key_, &rebuild_}) {
    memo->reset();
  }
  macs_.clear();
  // Leaves the outer dict, its mark, the "type" pair, the "records" key and an empty list with its
  // own mark on the stack; finish closes both marks.
  put(kOpProto);
  put(kPickleProtocol);
  put(kOpEmptyDict);
  put(kOpMark);
  // Memo entry 0 is this key, and each record's "type" key fetches it.
  put_memoized_text(kPickledTypeKey, type_key_);
  put_text(kRecordBatchKind);
  put_text(kPickledRecordsKey);
  put(kOpEmptyList);
  put(kOpMark);
}

void RecordBatchPickle::put_text(std::string_view text) {
  // A 300-byte text, for example, takes the 4-byte length form; only one past 0xffffffff bytes
  // needs the 8-byte form.
  if (text.size() < 256) {
    put(kOpShortUnicode);
    put(static_cast<std::uint8_t>(text.size()));
  } else if (text.size() <= 0xffffffff) {
    put(kOpUnicode);
    put_little_endian(bytes_, text.size(), 4);
  } else {
    put(kOpUnicode8);
    put_little_endian(bytes_, text.size(), 8);
  }
  bytes_.insert(bytes_.end(), text.begin(), text.end());
}

std::uint32_t RecordBatchPickle::memoize() {
  put(kOpMemoize);
  // Indices follow the order of MEMOIZE opcodes, 0 first, matching the positions the reader's memo
  // vector assigns as it reads them.
  return memo_size_++;
}

void RecordBatchPickle::put_memo_get(std::uint32_t index) {
  // Index 255 is fetched with a 1-byte index; 256 and above need the 4-byte form.
  if (index < 256) {
    put(kOpGet);
    put(static_cast<std::uint8_t>(index));
  } else {
    put(kOpLongGet);
    put_little_endian(bytes_, index, 4);
  }
}

void RecordBatchPickle::put_memoized_text(std::string_view text, std::optional<std::uint32_t>& memo) {
  // The first use writes and memoizes the text; every later use in this pickle is a fetch while
  // the index stays below 256, 2 bytes.
  if (memo) return put_memo_get(*memo);
  put_text(text);
  memo = memoize();
}

void RecordBatchPickle::put_unsigned(std::uint64_t value) {
  if (value < 256) {
    put(kOpInt1);
    put(static_cast<std::uint8_t>(value));
  } else if (value < 65536) {
    put(kOpInt2);
    put_little_endian(bytes_, value, 2);
  } else {
    // Little-endian two's complement in as few bytes as hold it with a clear sign bit.
    std::size_t size = 1;
    while (size < 8 && (value >> (8 * size - 1)) != 0) ++size;
    // For 70000 the loop stops at 3 bytes, since 70000 >> 23 is 0 and so the top byte's high bit
    // is clear; a value with bit 63 set needs a ninth, zero byte to keep the sign positive.
    if (size == 8 && (value >> 63) != 0) size = 9;
    put(kOpLong1);
    put(static_cast<std::uint8_t>(size));
    put_little_endian(bytes_, value, std::min<std::size_t>(size, 8));
    if (size == 9) put(0);
  }
}

void RecordBatchPickle::begin_record(std::string_view mac, std::size_t state_size) {
  put(kOpEmptyDict);
  put(kOpMark);
  put_memoized_text(kPickledTypeKey, type_key_);
  put_memoized_text(kPickledRecordKind, record_kind_);
  put_memoized_text(kPickledMacKey, mac_key_);
  // A linear search over this batch's MACs: each distinct MAC is written and memoized once, and
  // later records of the same sensor fetch it.
  const auto known = std::ranges::find(macs_, mac, &Mac::text);
  if (known != macs_.end()) {
    put_memo_get(known->memo);
  } else {
    put_text(mac);
    macs_.push_back({std::string(mac), memoize()});
  }
  put_memoized_text(kPickledDataKey, data_key_);
  // The module, the function and STACK_GLOBAL push the callable once per pickle; later records
  // fetch it from the memo.
  if (rebuild_) {
    put_memo_get(*rebuild_);
  } else {
    put_text(module_);
    put_text(function_);
    put(kOpStackGlobal);
    rebuild_ = memoize();
  }
  if (state_size < 256) {
    put(kOpShortBytes);
    put(static_cast<std::uint8_t>(state_size));
  } else if (state_size <= 0xffffffff) {
    put(kOpBytes);
    put_little_endian(bytes_, state_size, 4);
  } else {
    put(kOpBytes8);
    put_little_endian(bytes_, state_size, 8);
  }
  // The last state_size bytes of the buffer are left zeroed for the record's state bytes.
  bytes_.resize(bytes_.size() + state_size);
}

void RecordBatchPickle::end_record(RecordMark mark) {
  // TUPLE1 wraps the state bytes as the only argument and REDUCE calls the callable on them, so
  // "data" holds its result.
  put(kOpTuple1);
  put(kOpReduce);
  if (mark.kind == RecordMark::Kind::Stream) {
    put_memoized_text(kPickledStreamKey, stream_key_);
    put_unsigned(mark.tag);
  }
  // SETITEMS pops the pairs above this record's mark into its dict, which then waits above the
  // records list's mark.
  put(kOpSetItems);
  ++records_;
}

std::span<const std::uint8_t> RecordBatchPickle::finish() {
  // APPENDS moves every record dict into the list and SETITEMS stores "type" and "records" in the
  // outer dict; the buffer is not reset, so a new batch starts with clear().
  put(kOpAppends);
  put(kOpSetItems);
  put(kOpStop);
  return bytes_;
}

namespace {

// What a batch's memo holds, by what each entry is.
enum class Memoized : std::uint8_t { TypeKey, Kind, MacKey, Mac, DataKey, Rebuild, StreamKey };

// The grammar RecordBatchPickle writes, read with every length checked against what is left.
class BatchReader {
 public:
  BatchReader(std::span<const std::uint8_t> in, std::string_view module, std::string_view function)
      : in_(in), module_(module), function_(function) {}

  bool read(std::vector<PickledRecord>& records) {
    records.clear();
    std::span<const std::uint8_t> ignored;
    // The prelude must match what clear() writes; its "type" key arrives as a new memo entry,
    // since the writer memoizes it there.
    if (!opcode(kOpProto) || !opcode(kPickleProtocol) || !opcode(kOpEmptyDict) || !opcode(kOpMark) ||
        !fixed_text(Memoized::TypeKey, kPickledTypeKey, ignored) || !exact_text(kRecordBatchKind) ||
        !exact_text(kPickledRecordsKey) || !opcode(kOpEmptyList) || !opcode(kOpMark)) {
      return false;
    }
    // peek gives -1 at the end, so a cut-off pickle leaves the loop and fails on the closing
    // opcodes.
    while (peek() == kOpEmptyDict) {
      PickledRecord record;
      if (!read_record(record)) return false;
      records.push_back(record);
    }
    // Bytes after STOP fail the batch; on a failure, records keeps those read before it.
    return opcode(kOpAppends) && opcode(kOpSetItems) && opcode(kOpStop) && at_ == in_.size();
  }

 private:
  bool read_record(PickledRecord& record) {
    std::span<const std::uint8_t> ignored;
    if (!opcode(kOpEmptyDict) || !opcode(kOpMark) || !fixed_text(Memoized::TypeKey, kPickledTypeKey, ignored) ||
        !fixed_text(Memoized::Kind, kPickledRecordKind, ignored) ||
        !fixed_text(Memoized::MacKey, kPickledMacKey, ignored) || !mac(record.mac) ||
        !fixed_text(Memoized::DataKey, kPickledDataKey, ignored) || !rebuild() || !state(record.state) ||
        !opcode(kOpTuple1) || !opcode(kOpReduce)) {
      return false;
    }
    // A SETITEMS straight after REDUCE means no stream pair; any other byte must begin one.
    if (peek() == kOpSetItems) return opcode(kOpSetItems);
    record.mark.kind = RecordMark::Kind::Stream;
    return fixed_text(Memoized::StreamKey, kPickledStreamKey, ignored) && unsigned_value(record.mark.tag) &&
           opcode(kOpSetItems);
  }

  int peek() const { return at_ < in_.size() ? in_[at_] : -1; }

  bool opcode(std::uint8_t expected) {
    if (peek() != expected) return false;
    ++at_;
    return true;
  }

  bool little_endian(std::size_t size, std::uint64_t& value) {
    if (in_.size() - at_ < size) return false;
    value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{in_[at_ + i]} << (8 * i);
    at_ += size;
    return true;
  }

  bool take(std::uint64_t size, std::span<const std::uint8_t>& out) {
    // The 64-bit size is compared before the cast, so a length larger than the rest is refused
    // rather than truncated.
    if (in_.size() - at_ < size) return false;
    out = in_.subspan(at_, static_cast<std::size_t>(size));
    at_ += static_cast<std::size_t>(size);
    return true;
  }

  // A text or bytes of any of the three lengths.
  bool counted(std::uint8_t short_op, std::uint8_t op, std::uint8_t op8, std::span<const std::uint8_t>& out) {
    std::uint64_t size = 0;
    if (opcode(short_op)) {
      if (!little_endian(1, size)) return false;
    } else if (opcode(op)) {
      if (!little_endian(4, size)) return false;
    } else if (!opcode(op8) || !little_endian(8, size)) {
      return false;
    }
    return take(size, out);
  }

  bool text(std::span<const std::uint8_t>& out) { return counted(kOpShortUnicode, kOpUnicode, kOpUnicode8, out); }
  bool state(std::span<const std::uint8_t>& out) { return counted(kOpShortBytes, kOpBytes, kOpBytes8, out); }

  bool exact_text(std::string_view expected) {
    std::span<const std::uint8_t> got;
    return text(got) &&
           std::ranges::equal(got, expected, [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
  }

  // A memo entry fetched: it must be there and hold `what`.
  const std::pair<Memoized, std::span<const std::uint8_t>>* fetched(Memoized what) {
    std::uint64_t index = 0;
    if (opcode(kOpGet)) {
      if (!little_endian(1, index)) return nullptr;
    } else if (!opcode(kOpLongGet) || !little_endian(4, index)) {
      return nullptr;
    }
    // An index past the entries read so far, or to an entry of another kind, fails: a MAC's index
    // where the type key belongs is refused.
    if (index >= memo_.size() || memo_[index].first != what) return nullptr;
    return &memo_[index];
  }

  // An entry of `what`: written now and memoized, or fetched from the memo.
  bool memoized(Memoized what, const auto& write_now, std::span<const std::uint8_t>& out) {
    if (peek() == kOpGet || peek() == kOpLongGet) {
      const auto* entry = fetched(what);
      if (entry == nullptr) return false;
      out = entry->second;
      return true;
    }
    // An entry written in place must be followed by MEMOIZE, as every memoized write does, so the
    // reader's memo positions match the writer's indices.
    if (!write_now(out) || !opcode(kOpMemoize)) return false;
    memo_.emplace_back(what, out);
    return true;
  }

  bool fixed_text(Memoized what, std::string_view expected, std::span<const std::uint8_t>& out) {
    return memoized(
        what,
        [&](std::span<const std::uint8_t>& got) {
          const std::size_t from = at_;
          if (!exact_text(expected)) return false;
          // The span covers the text with its opcode and length; the callers here ignore it.
          got = in_.subspan(from, at_ - from);
          return true;
        },
        out);
  }

  bool mac(std::span<const std::uint8_t>& out) {
    return memoized(Memoized::Mac, [&](std::span<const std::uint8_t>& got) { return text(got); }, out);
  }

  bool rebuild() {
    std::span<const std::uint8_t> ignored;
    return memoized(
        Memoized::Rebuild,
        [&](std::span<const std::uint8_t>&) {
          // The callable's module and function must equal those this reader was given.
          return exact_text(module_) && exact_text(function_) && opcode(kOpStackGlobal);
        },
        ignored);
  }

  bool unsigned_value(std::uint64_t& value) {
    if (opcode(kOpInt1)) return little_endian(1, value);
    if (opcode(kOpInt2)) return little_endian(2, value);
    std::uint64_t size = 0;
    if (!opcode(kOpLong1) || !little_endian(1, size) || size == 0 || size > 9 || in_.size() - at_ < size) return false;
    // Two's complement: the sign bit clear, and nothing past 64 bits.
    const std::span<const std::uint8_t> bytes = in_.subspan(at_, static_cast<std::size_t>(size));
    // The top byte must have its sign bit clear and a ninth byte must be zero, so only values
    // within 64 bits pass; opcode(0) then consumes that zero byte.
    if ((bytes.back() & 0x80) != 0 || (size == 9 && bytes.back() != 0)) return false;
    return little_endian(std::min<std::size_t>(static_cast<std::size_t>(size), 8), value) && (size < 9 || opcode(0));
  }

  std::span<const std::uint8_t> in_;
  std::string_view module_, function_;
  std::size_t at_ = 0;
  std::vector<std::pair<Memoized, std::span<const std::uint8_t>>> memo_;
};

}  // namespace

bool read_record_batch(std::span<const std::uint8_t> pickle, std::string_view module, std::string_view function,
                       std::vector<PickledRecord>& records) {
  // A fresh reader for each call, so no memo entries carry over between batches.
  return BatchReader(pickle, module, function).read(records);
}

}  // namespace sensor::core::worker
