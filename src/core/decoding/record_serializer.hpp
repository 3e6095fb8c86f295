// The last step of decoding: each cut record is filled into a batch record
// and serialised into the wire table, then handed on with its bytes; or, where
// nobody sees the bytes, handed on as itself with its values narrowed to what
// the wire table would hold.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/decoding/decode_env.hpp"
#include "core/records/lumet_record.hpp"
#include "core/records/lumet_wire.hpp"
#include "core/records/record_storage.hpp"

namespace sensor::core::decoding {

// Receives the records (and the error texts) in order.
class WireRecordSink {
 public:
  virtual ~WireRecordSink() = default;
  // A record with its wire table; `decoded` is the batch the table holds, with
  // its values as decoded. Both are valid only during the call.
  virtual void record(LumetType slot, std::span<const std::uint8_t> wire, const LumetRecord& decoded) = 0;
  // A record without a wire table, its values as the table would give them
  // back, for the receiver to keep; `decoded` holds the values as decoded when
  // the serializer was asked to keep them (for a data-log row), else null.
  virtual void narrowed_record(LumetType slot, LumetRecord&& narrowed, const LumetRecord* decoded) = 0;
  virtual void error_text(std::string_view text) = 0;
};

// Fills a batch record from a cut record: the six fields a cut carries (the
// others keep their defaults) and the samples. Raw values, time stamps and
// sample indices travel as int32: wider ones (unsigned 31- and 33-bit raw
// values, counts after weeks of streaming) keep their low 32 bits, so the
// record is still delivered. With `narrow`, the doubles are rounded to the
// wire's float32 as well, and one that does not fit throws WireRangeError, as
// the encoder would. A channel that a cut takes whole (view.whole) swaps its
// storage with the record's instead of being copied. True when a time stamp or
// sample index wrapped.
bool fill_record(const RecordView& view, LumetRecord& record, bool narrow = false);

class RecordSerializer final : public DecodeOutput {
 public:
  explicit RecordSerializer(WireRecordSink& next) : next_(next) {}

  // Throws WireRangeError for a value that does not fit the table; the cut
  // logs it and goes on with the next record.
  void record(LumetType slot, const RecordView& view) override;
  void error_text(std::string_view text) override { next_.error_text(text); }

  // Off: records go on as themselves, without their wire table.
  void set_encoding(bool encoding) { encoding_ = encoding; }
  // Without encoding: whether the values as decoded go along too.
  void set_keep_decoded(bool keep) { keep_decoded_ = keep; }
  // Without encoding: where the records handed on take their storage.
  void set_storage(records::RecordStorage* storage) { storage_ = storage; }

  // Records whose time stamps or sample indices were wrapped to int32 so far.
  std::uint64_t wrapped_records() const { return wrapped_records_; }

 private:
  std::uint64_t wrapped_records_ = 0;
  bool encoding_ = true;
  bool keep_decoded_ = false;
  records::RecordStorage* storage_ = nullptr;
  WireRecordSink& next_;
  records::LumetEncoder encoder_{8192};
  LumetRecord record_;
};

}  // namespace sensor::core::decoding
