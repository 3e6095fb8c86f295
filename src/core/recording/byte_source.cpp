/*
 * Implements read_some for memory and for descriptors. Both descriptor readers retry EINTR and
 * return any other failure as a negative errno, following the ByteSource contract.
 */
#include "core/recording/byte_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace sensor::core::recording {

std::ptrdiff_t MemorySource::read_some(std::span<std::uint8_t> out) {
  const std::size_t count = std::min(out.size(), bytes_.size());
  if (count > 0) std::memcpy(out.data(), bytes_.data(), count);
  // The bytes handed out are consumed, so the next call continues after them and an empty span
  // reads as the end.
  bytes_ = bytes_.subspan(count);
  return static_cast<std::ptrdiff_t>(count);
}

std::ptrdiff_t FdSource::read_some(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t count = ::read(fd_, out.data(), out.size());
    if (count >= 0) return count;
    if (errno != EINTR) return -errno;
  }
}

std::ptrdiff_t OffsetFdSource::read_some(std::span<std::uint8_t> out) {
  for (;;) {
    // pread at the reader's own offset, advanced by the count read, leaves the descriptor's
    // position untouched.
    const ssize_t count = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset_));
    if (count >= 0) {
      offset_ += static_cast<std::uint64_t>(count);
      return count;
    }
    if (errno != EINTR) return -errno;
  }
}

}  // namespace sensor::core::recording
