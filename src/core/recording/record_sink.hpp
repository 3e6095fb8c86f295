// Where a recording writer's bytes go: a file in production, a fault injector
// in tests. Errors are errno values; 0 is success.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace sensor::core::recording {

class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // Writes all of `bytes` at the current end.
  virtual int write_all(std::span<const std::uint8_t> bytes) = 0;
  // Overwrites bytes at `offset`; the end does not move.
  virtual int write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  // Errors of closing are of no interest to the writer.
  virtual void close() noexcept = 0;
};

// A recording file, created (or emptied) for one writer at a time: the
// writer holds an exclusive advisory lock on it for as long as it is open,
// so that a second writer, and the cleanup, leave it alone.
class FileSink final : public RecordSink {
 public:
  enum class Step { None, Directory, File, Busy };
  struct Opened {
    std::unique_ptr<FileSink> sink;
    Step failed_step = Step::None;
    int error = 0;            // errno of the failed step
    std::string failed_path;  // the directory or the file
  };

  // Creates the missing directories of `path`, then the file. An existing
  // file is emptied only once this writer holds its lock. A lock held for a
  // moment (the cleanup examining the name) is waited out; one that stays
  // held (another writer) gives Step::Busy. The cleanup holds a lock for a
  // moment, a writer for as long as it is open: the patience tells them apart.
  static constexpr std::chrono::milliseconds kLockPatience{100};
  static Opened open(const std::string& path, std::chrono::milliseconds lock_patience = kLockPatience);

  ~FileSink() override;
  int write_all(std::span<const std::uint8_t> bytes) override;
  int write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  void close() noexcept override;

  int fd() const { return fd_; }

 private:
  explicit FileSink(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace sensor::core::recording
