// The discoveries that run in the worker, each with its task, so that a
// "stop_scan" can end them at once when their caller has gone: the one-shot
// scan whose id it names, or without an id every periodic one. A stopped
// discovery counts as stopping until it has answered with what it found and
// given its dongle back; a claim that finds no dongle free waits for those
// first. One table, kept by the loop that runs the discoveries and receives
// their stops: every step runs there, so none takes a lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace sensor::core::worker {

template <typename Task>
class ScanBook {
 public:
  using Ticket = std::uint64_t;

  // A scan is submitted: a one-shot one with the id it carries, if any, or a periodic one. Its task is
  // `make_task(ticket)`; one that cannot be made leaves nothing in the book.
  template <typename MakeTask>
  Ticket begin(bool once, std::optional<std::int64_t> scan_id, MakeTask&& make_task) {
    const Ticket ticket = next_++;
    scans_.emplace(ticket, Scan{once, once ? scan_id : std::nullopt, false, make_task(ticket)});
    return ticket;
  }

  // What a "stop_scan" ends: the tasks of the running one-shot scans of `scan_id`, or with none of every running
  // periodic scan. They count as stopping from now on.
  std::vector<Task> stop(std::optional<std::int64_t> scan_id) {
    std::vector<Task> stopped;
    for (auto& [ticket, scan] : scans_) {
      // A one-shot scan without an id is nobody's to stop.
      const bool named = scan_id ? scan.once && scan.id == scan_id : !scan.once;
      if (!named || scan.stopping) continue;
      scan.stopping = true;
      stopped.push_back(scan.task);
    }
    return stopped;
  }

  // The scan has ended, stopped or not.
  void end(Ticket ticket) { scans_.erase(ticket); }

  // The tasks of the stopped scans that have not ended yet.
  std::vector<Task> stopping() const {
    std::vector<Task> tasks;
    for (const auto& [ticket, scan] : scans_) {
      if (scan.stopping) tasks.push_back(scan.task);
    }
    return tasks;
  }

  // Whether `ticket` is one of them: a scan whose task is cancelled by its stop, not by the worker's end.
  bool stopped(Ticket ticket) const {
    const auto found = scans_.find(ticket);
    return found != scans_.end() && found->second.stopping;
  }

 private:
  struct Scan {
    bool once = false;
    std::optional<std::int64_t> id;
    bool stopping = false;
    Task task;
  };

  std::map<Ticket, Scan> scans_;
  Ticket next_ = 1;
};

}  // namespace sensor::core::worker
