// What one locked stretch of decoding produced, in the order it was produced:
// records and texts for the error callback. The intake hands them on after
// the lock is released. A record comes with its wire table, or, where nobody
// sees the bytes, as itself with its values narrowed to the wire's. When asked
// to, it also keeps each wire table's record as decoded, whose values the table
// narrows (data-log rows show them whole); the serializer does that for the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/decoding/record_serializer.hpp"

namespace sensor::core::data_context {

class BurstOutput final : public decoding::WireRecordSink {
 public:
  enum class Kind { Record, ErrorText };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Event {
    Kind kind;
    std::size_t begin;  // into the byte arena
    std::size_t size;
    std::size_t narrowed = kNone;  // into the kept records: the record itself, when it has no wire table
    std::size_t decoded = kNone;   // into the kept records: its values as decoded, for its row
  };

  // From the next record with a wire table on: keep (or not) its values as decoded.
  void keep_decoded(bool keep) { keep_decoded_ = keep; }

  void record(decoding::LumetType slot, std::span<const std::uint8_t> wire,
              const records::LumetRecord& decoded) override;
  void narrowed_record(decoding::LumetType slot, records::LumetRecord&& narrowed,
                       const records::LumetRecord* decoded) override;
  void error_text(std::string_view text) override;

  const std::vector<Event>& events() const { return events_; }
  std::span<const std::uint8_t> bytes(const Event& event) const {
    return std::span<const std::uint8_t>(arena_).subspan(event.begin, event.size);
  }
  std::string_view text(const Event& event) const {
    return {reinterpret_cast<const char*>(arena_.data() + event.begin), event.size};
  }
  // The record to queue in place of a wire table (it may be moved from), or nullptr.
  records::LumetRecord* narrowed(const Event& event) { return kept(event.narrowed); }
  // The record as decoded, or nullptr when none was kept.
  const records::LumetRecord* decoded(const Event& event) { return kept(event.decoded); }
  bool empty() const { return events_.empty(); }
  // Keeps the storage for the next burst.
  void clear() {
    events_.clear();
    arena_.clear();
    kept_used_ = 0;
  }

 private:
  void add(Kind kind, const std::uint8_t* data, std::size_t size);
  std::size_t keep_copy(const records::LumetRecord& record);
  std::size_t keep(records::LumetRecord&& record);
  records::LumetRecord* kept(std::size_t index) { return index == kNone ? nullptr : &kept_[index]; }

  std::vector<Event> events_;
  std::vector<std::uint8_t> arena_;
  bool keep_decoded_ = false;
  std::vector<records::LumetRecord> kept_;  // reused: the first kept_used_ hold this burst's
  std::size_t kept_used_ = 0;
};

}  // namespace sensor::core::data_context
