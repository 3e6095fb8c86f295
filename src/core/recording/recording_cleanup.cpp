/*
 * Deletes old recordings from one directory, working through a single directory descriptor.
 * list_recordings collects the names that pass is_recording_name. delete_if_stale then, for each
 * name, checks the entry's type and age, opens it without following links, confirms the opened
 * file is the one examined, takes a non-blocking exclusive flock, checks its header, and confirms
 * the name still points at that file before unlinking. A failed step leaves that entry alone and
 * moves on; only failing to open or list the directory is reported.
 */
#include "core/recording/recording_cleanup.hpp"

#include "core/recording/recording_format.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sensor::core::recording {

namespace {

// Owns one descriptor and closes it when destroyed if it is non-negative, so every early return in
// delete_if_stale and clean_recordings releases it. Copying is deleted so that no two owners close
// the same descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

double modification_seconds(const struct stat& status) {
  return static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
}

// The names of the directory's recordings, or an errno.
int list_recordings(int dir_fd, std::vector<std::string>& names) {
  // Lists through a duplicate because closedir also closes the descriptor that fdopendir took
  // over, and the caller still uses dir_fd afterwards.
  const int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return errno;
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(listing_fd);
    return error;
  }
  int error = 0;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared first; a zero after
    // null means the listing is complete.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    if (is_recording_name(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return error;
}

// A file that a writer made: empty (the header not yet on disk) or starting with a header frame.
bool looks_like_recording(int fd, const struct stat& status) {
  if (status.st_size == 0) return true;
  FrameBytes bytes{};
  if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return false;
  const Frame frame = decode_frame(bytes);
  return frame.record_type == kRecordHeader && frame.length == kHeaderPayloadSize;
}

// The size of the deleted file, or nothing when the entry stays.
std::optional<std::uint64_t> delete_if_stale(int dir_fd, const std::string& name, std::optional<double> max_age_days,
                                             double now_seconds) {
  struct stat entry{};
  if (::fstatat(dir_fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(entry.st_mode)) return std::nullopt;
  if (max_age_days) {
    const double age_seconds = now_seconds - modification_seconds(entry);
    // With max_age_days 2, a file modified 1.5 days ago has an age of 129600 s, below 172800, and
    // stays. A modification time in the future gives a negative age, so that file also stays.
    if (age_seconds < *max_age_days * 86400.0) return std::nullopt;
  }
  // O_NOFOLLOW refuses a link put in place after the fstatat, and O_NONBLOCK keeps the open from
  // blocking if a FIFO took the name.
  const Descriptor file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  struct stat opened{};
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !same_file(entry, opened)) return std::nullopt;
  // A writer holds its recording locked for as long as it is open.
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  if (!looks_like_recording(file.get(), opened)) return std::nullopt;
  struct stat current{};
  // Checked again just before unlinking, because unlinkat removes whatever the name points at when
  // it runs, which may no longer be the locked file.
  if (::fstatat(dir_fd, name.c_str(), &current, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(current, opened)) {
    return std::nullopt;
  }
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(opened.st_size);
}

}  // namespace

CleanupResult clean_recordings(const std::string& directory, std::optional<double> max_age_days, double now_seconds) {
  CleanupResult result;
  const Descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    result.listing_error = errno;
    return result;
  }
  std::vector<std::string> names;
  if (const int error = list_recordings(dir.get(), names)) {
    result.listing_error = error;
    return result;
  }
  for (const std::string& name : names) {
    if (const auto size = delete_if_stale(dir.get(), name, max_age_days, now_seconds)) {
      ++result.deleted;
      result.freed += *size;
    }
  }
  return result;
}

}  // namespace sensor::core::recording
