// What one locked stretch of decoding produced, in the order it was produced:
// serialised records and texts for the error callback. The intake hands them
// on after the lock is released.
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
  struct Event {
    Kind kind;
    std::size_t begin;  // into the byte arena
    std::size_t size;
  };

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
  bool empty() const { return events_.empty(); }
  // Keeps the storage for the next burst.
  void clear() {
    events_.clear();
    arena_.clear();
  }

 private:
  void add(Kind kind, const std::uint8_t* data, std::size_t size);

  std::vector<Event> events_;
  std::vector<std::uint8_t> arena_;
};

}  // namespace sensor::core::data_context
