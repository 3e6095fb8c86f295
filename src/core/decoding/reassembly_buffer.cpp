/*
 * Holds bytes in a vector with a head offset, so dropping bytes from the front only moves head_.
 * Compaction slides the live bytes down. layout_ counts each time stored positions change.
 */
#include "core/decoding/reassembly_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace sensor::core::decoding {

bool ReassemblyBuffer::append(std::span<const std::uint8_t> item) {
  // The cap is checked before appending, so old bytes are discarded; returning true tells the
  // caller they were lost.
  const bool over_cap = size() > cap_;
  if (over_cap) clear();
  // Compacts when half the storage is dead, or when growing would reallocate anyway.
  if (head_ > 0 && (head_ >= storage_.size() / 2 || storage_.size() + item.size() > storage_.capacity())) compact();
  storage_.insert(storage_.end(), item.begin(), item.end());
  return over_cap;
}

void ReassemblyBuffer::drop_front(std::size_t count) {
  head_ += std::min(count, size());
  if (head_ == storage_.size()) {
    storage_.clear();
    head_ = 0;
  }
}

void ReassemblyBuffer::clear() {
  storage_.clear();
  head_ = 0;
  ++layout_;
}

void ReassemblyBuffer::compact() {
  const std::size_t remaining = size();
  if (remaining > 0) std::memmove(storage_.data(), storage_.data() + head_, remaining);
  storage_.resize(remaining);
  head_ = 0;
  ++layout_;
}

}  // namespace sensor::core::decoding
