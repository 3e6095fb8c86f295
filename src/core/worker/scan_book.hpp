// The discoveries that run in the worker, so that a "stop_scan" can end them
// at once when their caller has gone: the one-shot scan whose id it names, or
// without an id every periodic one. A stopped discovery counts as stopping
// until it has answered with what it found and given its dongle back; a claim
// that finds no dongle free waits for those first. Scans begin and are stopped
// on the main loop and end on the shared loop, so every step holds the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace sensor::core::worker {

class ScanBook {
 public:
  using Ticket = std::uint64_t;

  // A scan is submitted: a one-shot one with the id it carries, if any, or a periodic one.
  Ticket begin(bool once, std::optional<std::int64_t> scan_id);
  // What a "stop_scan" ends: the running one-shot scans of `scan_id`, or with none every running periodic scan.
  // They count as stopping from now on.
  std::vector<Ticket> stop(std::optional<std::int64_t> scan_id);
  // The scan has ended, stopped or not.
  void end(Ticket ticket);
  // The stopped scans that have not ended yet.
  std::vector<Ticket> stopping() const;
  // Whether `ticket` is one of them: a scan whose task is cancelled by its stop, not by the worker's end.
  bool stopped(Ticket ticket) const;
  // How many scans the book holds: each until it ends.
  std::size_t running() const;

 private:
  struct Scan {
    bool once = false;
    std::optional<std::int64_t> id;
    bool stopping = false;
  };

  mutable std::mutex mutex_;
  std::map<Ticket, Scan> scans_;  // guarded by mutex_
  Ticket next_ = 1;               // guarded by mutex_
};

}  // namespace sensor::core::worker
