// The byte buffer in which framed notifications are joined, capped in size.
// Trimming the front only moves a head offset; the bytes are compacted when
// the head passes half the storage or the storage would have to grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sensor::core::decoding {

class ReassemblyBuffer {
 public:
  explicit ReassemblyBuffer(std::size_t cap) : cap_(cap) {}

  std::size_t size() const { return storage_.size() - head_; }
  std::span<const std::uint8_t> bytes() const { return {storage_.data() + head_, size()}; }
  // Changes whenever bytes move or go (compaction, clear): positions taken
  // before are then no longer valid.
  std::uint64_t layout() const { return layout_; }

  // Appends one notification. When the buffer already holds more than the
  // cap it is emptied first, and the result is true.
  bool append(std::span<const std::uint8_t> item);
  void drop_front(std::size_t count);
  void clear();

 private:
  void compact();

  std::size_t cap_;
  std::vector<std::uint8_t> storage_;
  std::size_t head_ = 0;
  std::uint64_t layout_ = 0;
};

}  // namespace sensor::core::decoding
