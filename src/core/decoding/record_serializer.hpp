// The last step of decoding: each cut record is filled into a reused batch
// record and serialised into the wire table, then handed on with its bytes;
// or, where nobody sees the bytes, handed on without them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/decoding/decode_env.hpp"
#include "core/records/lumet_record.hpp"
#include "core/records/lumet_wire.hpp"

namespace sensor::core::decoding {

// Receives serialised records (and the error texts) in order.
class WireRecordSink {
 public:
  virtual ~WireRecordSink() = default;
  // `record` is the batch as decoded, and `wire` its wire table, or empty when
  // the serializer does not encode (the receiver then narrows the record to
  // its wire values itself); both are valid only during the call.
  virtual void record(LumetType slot, std::span<const std::uint8_t> wire, const LumetRecord& record) = 0;
  virtual void error_text(std::string_view text) = 0;
};

// Fills a batch record from a cut record: the six fields a cut carries (the
// others keep their defaults) and the samples. Raw values, time stamps and
// sample indices travel as int32: wider ones (unsigned 31- and 33-bit raw
// values, counts after weeks of streaming) keep their low 32 bits, so the
// record is still delivered. True when a time stamp or sample index wrapped.
bool fill_record(const RecordView& view, LumetRecord& record);

class RecordSerializer final : public DecodeOutput {
 public:
  explicit RecordSerializer(WireRecordSink& next) : next_(next) {}

  // Throws WireRangeError for a value that does not fit the table; the cut
  // logs it and goes on with the next record.
  void record(LumetType slot, const RecordView& view) override;
  // Off: records go on without their wire table.
  void set_encoding(bool encoding) { encoding_ = encoding; }
  void error_text(std::string_view text) override { next_.error_text(text); }

  // Records whose time stamps or sample indices were wrapped to int32 so far.
  std::uint64_t wrapped_records() const { return wrapped_records_; }

 private:
  std::uint64_t wrapped_records_ = 0;
  bool encoding_ = true;
  WireRecordSink& next_;
  records::LumetEncoder encoder_{8192};
  LumetRecord record_;
};

}  // namespace sensor::core::decoding
