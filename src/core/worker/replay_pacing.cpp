/*
 * ReplayPacer keeps the last stamp and due time so that each due time is derived from the one
 * before it. YieldBudget counts records and elapsed time since its last yield, replay_answer turns
 * a tally into the reply text, and open_regular_recording checks and opens a path with POSIX
 * calls.
 */
#include "core/worker/replay_pacing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sensor::core::worker {

ReplayPacer::Clock::time_point ReplayPacer::due(std::uint64_t ts_ms, Clock::time_point now) {
  Clock::time_point at = now;
  // Suppose the cap is 5 s and the previous due time is T with stamp 1000. Stamp 1200 is then due
  // at T+200 ms, and stamp 20000 after that is due a further 5 s on. A stamp at or below the
  // previous one keeps the previous due time.
  if (last_due_ && last_ts_) {
    at = *last_due_;
    if (ts_ms > *last_ts_) {
      // Compared in the file's own unit: a gap of any stamps must neither wrap nor overflow the clock.
      const std::uint64_t gap_ms = ts_ms - *last_ts_;
      const auto cap_ms =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(cap_).count());
      at += gap_ms < cap_ms ? std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::milliseconds(static_cast<std::int64_t>(gap_ms)))
                            : cap_;
    }
    // For example, if the scheduled time has fallen 6 s behind now and the cap is 5 s, the
    // schedule restarts at now.
    if (at + cap_ < now) at = now;  // held up too long: a new schedule
  }
  last_ts_ = ts_ms;
  last_due_ = at;
  return at;
}

bool YieldBudget::spend(Clock::time_point now) {
  // The record is counted before the test, so with 256 records the 256th call yields even inside
  // the interval.
  if (++spent_ < records_ && now - since_ < interval_) return false;
  spent_ = 0;
  since_ = now;
  return true;
}

ReplayAnswer replay_answer(const ReplayTally& tally, const std::optional<std::string>& unfit) {
  // A missing config is reported before any unfit reason.
  if (!tally.config_seen) return {false, "Error: no config record found in bin file"};
  if (unfit) return {false, "Error: " + *unfit};
  const std::string counts =
      std::to_string(tally.processed) + " packets (skipped " + std::to_string(tally.skipped) + ")";
  return {true, tally.stopped ? "OK: replay stopped after " + counts : "OK: replayed " + counts};
}

OpenedRecording open_regular_recording(const char* path) {
  struct stat status{};
  if (::stat(path, &status) != 0) return {RecordingFile::Failed, -1, errno};
  if (!S_ISREG(status.st_mode)) return {RecordingFile::NotRegular, -1, 0};
  // O_NONBLOCK keeps the open from waiting if a special file was swapped in after stat. errno is
  // saved before close below, which could change it.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {RecordingFile::Failed, -1, errno};
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    return {RecordingFile::Failed, -1, error};
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return {RecordingFile::NotRegular, -1, 0};
  }
  return {RecordingFile::Regular, fd, 0};
}

}  // namespace sensor::core::worker
