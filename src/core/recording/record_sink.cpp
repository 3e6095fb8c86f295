#include "core/recording/record_sink.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace sensor::core::recording {

namespace {

// A cleanup may unlink the name between our open and our lock; a few retries
// then reach the file that the name now stands for.
constexpr int kOpenAttempts = 4;

constexpr std::chrono::milliseconds kLockRetryStep{2};

// flock(LOCK_EX) within `patience`: 0, or the errno of the last attempt.
int lock_with_patience(int fd, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    const int error = errno;
    if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return error;
    std::this_thread::sleep_for(kLockRetryStep);
  }
}

FileSink::Opened failure(FileSink::Step step, int error, std::string path) {
  FileSink::Opened opened;
  opened.failed_step = step;
  opened.error = error;
  opened.failed_path = std::move(path);
  return opened;
}

}  // namespace

FileSink::Opened FileSink::open(const std::string& path, std::chrono::milliseconds lock_patience) {
  const std::size_t separator = path.rfind('/');
  if (separator != std::string::npos && separator > 0) {
    const std::string directory = path.substr(0, separator);
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) return failure(Step::Directory, error.value(), directory);
  }
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    // No O_TRUNC: a file that another writer holds must stay untouched.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return failure(Step::File, errno, path);
    if (const int error = lock_with_patience(fd, lock_patience)) {
      if (error == EWOULDBLOCK) {
        ::close(fd);
        return failure(Step::Busy, error, path);
      }
      // A file system without advisory locks: write unprotected rather than not at all.
    }
    struct stat status{};
    if (::fstat(fd, &status) != 0) {
      const int error = errno;
      ::close(fd);
      return failure(Step::File, error, path);
    }
    if (S_ISREG(status.st_mode)) {
      if (status.st_nlink == 0) {
        ::close(fd);
        continue;
      }
      if (::ftruncate(fd, 0) != 0) {
        const int error = errno;
        ::close(fd);
        return failure(Step::File, error, path);
      }
    }
    Opened opened;
    opened.sink.reset(new FileSink(fd));
    return opened;
  }
  return failure(Step::File, ENOENT, path);
}

FileSink::~FileSink() { close(); }

int FileSink::write_all(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return EBADF;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;  // never loop on a descriptor that takes nothing
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return 0;
}

int FileSink::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return EBADF;
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return 0;
}

void FileSink::close() noexcept {
  if (fd_ >= 0) ::close(fd_);  // also releases the lock
  fd_ = -1;
}

}  // namespace sensor::core::recording
