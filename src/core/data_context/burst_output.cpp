#include "core/data_context/burst_output.hpp"

namespace sensor::core::data_context {

void BurstOutput::record(decoding::LumetType, std::span<const std::uint8_t> wire, const records::LumetRecord& record) {
  add(Kind::Record, wire.data(), wire.size());
  if (!keep_records_) return;
  if (records_used_ < records_.size()) {
    records_[records_used_] = record;
  } else {
    records_.push_back(record);
  }
  events_.back().record = records_used_++;
}

void BurstOutput::error_text(std::string_view text) {
  add(Kind::ErrorText, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void BurstOutput::add(Kind kind, const std::uint8_t* data, std::size_t size) {
  const std::size_t begin = arena_.size();
  arena_.insert(arena_.end(), data, data + size);
  events_.push_back({kind, begin, size});
}

}  // namespace sensor::core::data_context
