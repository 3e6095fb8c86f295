// Where a streaming reader's bytes come from: a file descriptor in production,
// memory in tests and fuzzing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sensor::core::recording {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to out.size() bytes: the count read, 0 at the end, or -errno.
  virtual std::ptrdiff_t read_some(std::span<std::uint8_t> out) = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::ptrdiff_t read_some(std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// Reads an open descriptor that it does not own; interrupted reads are retried.
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  std::ptrdiff_t read_some(std::span<std::uint8_t> out) override;

 protected:
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads an open descriptor that it does not own from `offset` on, with a
// position of its own: the descriptor's is left alone, so that another reader
// of it goes on undisturbed.
class OffsetFdSource : public ByteSource {
 public:
  OffsetFdSource(int fd, std::uint64_t offset) : fd_(fd), offset_(offset) {}
  std::ptrdiff_t read_some(std::span<std::uint8_t> out) override;

 private:
  int fd_;
  std::uint64_t offset_;
};

}  // namespace sensor::core::recording
