/*
 * Collects a burst's output in flat storage: each event's bytes go into one arena, addressed by
 * offset and size. Kept records sit in a vector whose slots are reused from burst to burst, and
 * kept_used_ counts the current burst's. Offsets stay valid as the vectors grow, which pointers
 * would not.
 */
#include "core/data_context/burst_output.hpp"

namespace sensor::core::data_context {

void BurstOutput::record(decoding::LumetType, std::span<const std::uint8_t> wire, const records::LumetRecord& decoded) {
  add(Kind::Record, wire.data(), wire.size());
  // Attached to the event that add just pushed, so each kept record stays paired with its event.
  if (keep_decoded_) events_.back().decoded = keep_copy(decoded);
}

void BurstOutput::narrowed_record(decoding::LumetType, records::LumetRecord&& narrowed,
                                  const records::LumetRecord* decoded) {
  add(Kind::Record, nullptr, 0);
  events_.back().narrowed = keep(std::move(narrowed));
  if (decoded != nullptr) events_.back().decoded = keep_copy(*decoded);
}

void BurstOutput::error_text(std::string_view text) {
  add(Kind::ErrorText, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void BurstOutput::add(Kind kind, const std::uint8_t* data, std::size_t size) {
  const std::size_t begin = arena_.size();
  if (size > 0) arena_.insert(arena_.end(), data, data + size);
  events_.push_back({kind, begin, size});
}

std::size_t BurstOutput::keep_copy(const records::LumetRecord& record) {
  // Assigning into a slot left from an earlier burst reuses its storage rather than growing the
  // vector.
  if (kept_used_ < kept_.size()) {
    kept_[kept_used_] = record;
  } else {
    kept_.push_back(record);
  }
  return kept_used_++;
}

std::size_t BurstOutput::keep(records::LumetRecord&& record) {
  if (kept_used_ < kept_.size()) {
    kept_[kept_used_] = std::move(record);
  } else {
    kept_.push_back(std::move(record));
  }
  return kept_used_++;
}

}  // namespace sensor::core::data_context
