#include "core/data_context/burst_output.hpp"

#include "core/records/lumet_wire.hpp"

namespace sensor::core::data_context {

void BurstOutput::record(decoding::LumetType, std::span<const std::uint8_t> wire, const records::LumetRecord& record) {
  std::size_t narrowed = kNone;
  if (wire.empty()) {
    narrowed = keep(record);
    try {
      records::narrow_to_wire(kept_[narrowed]);
    } catch (...) {
      --kept_used_;
      throw;
    }
  }
  add(Kind::Record, wire.data(), wire.size());
  events_.back().narrowed = narrowed;
  if (keep_decoded_) events_.back().decoded = keep(record);
}

void BurstOutput::error_text(std::string_view text) {
  add(Kind::ErrorText, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void BurstOutput::add(Kind kind, const std::uint8_t* data, std::size_t size) {
  const std::size_t begin = arena_.size();
  arena_.insert(arena_.end(), data, data + size);
  events_.push_back({kind, begin, size});
}

std::size_t BurstOutput::keep(const records::LumetRecord& record) {
  if (kept_used_ < kept_.size()) {
    kept_[kept_used_] = record;
  } else {
    kept_.push_back(record);
  }
  return kept_used_++;
}

}  // namespace sensor::core::data_context
