// What one locked stretch of decoding produced, in the order it was produced:
// serialised records and texts for the error callback. The intake hands them
// on after the lock is released. While asked to, it also keeps each record as
// it was before serialisation, whose values the wire table narrows (data-log
// rows show them whole).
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
  static constexpr std::size_t kNoRecord = static_cast<std::size_t>(-1);
  struct Event {
    Kind kind;
    std::size_t begin;  // into the byte arena
    std::size_t size;
    std::size_t record = kNoRecord;  // into the kept records
  };

  // From the next record on: keep (or not) a copy of each record.
  void keep_records(bool keep) { keep_records_ = keep; }

  void record(decoding::LumetType slot, std::span<const std::uint8_t> wire,
              const records::LumetRecord& record) override;
  void error_text(std::string_view text) override;

  const std::vector<Event>& events() const { return events_; }
  std::span<const std::uint8_t> bytes(const Event& event) const {
    return std::span<const std::uint8_t>(arena_).subspan(event.begin, event.size);
  }
  std::string_view text(const Event& event) const {
    return {reinterpret_cast<const char*>(arena_.data() + event.begin), event.size};
  }
  // The record as it was before serialisation, or nullptr when none was kept.
  const records::LumetRecord* record(const Event& event) const {
    return event.record == kNoRecord ? nullptr : &records_[event.record];
  }
  bool empty() const { return events_.empty(); }
  // Keeps the storage for the next burst.
  void clear() {
    events_.clear();
    arena_.clear();
    records_used_ = 0;
  }

 private:
  void add(Kind kind, const std::uint8_t* data, std::size_t size);

  std::vector<Event> events_;
  std::vector<std::uint8_t> arena_;
  bool keep_records_ = false;
  std::vector<records::LumetRecord> records_;  // reused: records_used_ of them hold this burst's
  std::size_t records_used_ = 0;
};

}  // namespace sensor::core::data_context
