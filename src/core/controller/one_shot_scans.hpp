// The one-shot scans waiting for their answers. Each ask carries its scan's id,
// and only the answer or failure that repeats that id ends the scan: a late
// answer to an earlier scan completes no other. A scan also ends when its
// deadline passes or when the worker or the session ends.
//
// A scan's time counts from when the worker is ready to scan, never from a
// start-up still under way: a fresh worker gets kWorkerStartBound of its own
// to become ready, and until it is, a scan's deadline is counted from that
// bound. Thread-safe; a scan's wake-up runs outside the lock.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace sensor::core::controller {

class OneShotScans {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;
  // Runs once, on the thread that ends the scan.
  using Wake = std::function<void()>;

  static constexpr std::chrono::seconds kWorkerStartBound{30};
  static constexpr std::chrono::seconds kDeadlineRecheck{1};
  static constexpr std::size_t kMaxWaiting = 1024;

  enum class End { Answered, Failed, WorkerGone, TimedOut };

  // How long a scan whose discovery lasts `period_ms` waits for its answer: the period and `beyond_seconds`
  // (the SDK's command limit) beyond it, never below 0 nor above `longest_seconds`.
  static Clock::duration limit_for(double period_ms, double beyond_seconds, double longest_seconds);

  // A scan asked at `now` that waits `limit` from when the worker is ready; `wake` runs once it ends. None when
  // kMaxWaiting scans wait already. A scan asked while no worker runs ends at once (WorkerGone).
  std::optional<Id> open(Clock::duration limit, Clock::time_point now, Wake wake = {});
  // The answer or failure of `id` came: true when it ended a scan that waited.
  bool settle(Id id, End end);
  // Waits up to `slice` for `id` to end, and ends it at its deadline: how it ended, or none while it waits.
  std::optional<End> wait(Id id, Clock::duration slice);
  // Ends `id` if its deadline has passed at `now`: how it ended, or none while it waits.
  std::optional<End> expire(Id id, Clock::time_point now);
  // The time from `now` to `id`'s deadline as known now (it moves once the worker is ready); zero once it ended.
  Clock::duration left(Id id, Clock::time_point now) const;
  // When an awaiting caller looks at `id`'s deadline next: at it, and at least every kDeadlineRecheck, since a
  // worker's readiness can move it.
  Clock::duration next_look(Id id, Clock::time_point now) const {
    return std::min<Clock::duration>(left(id, now), kDeadlineRecheck);
  }
  // The caller is done with `id`: true when the worker may still run its discovery (it ended neither by its answer
  // or failure nor with the worker), which the caller then tells the worker to stop.
  bool close(Id id);
  bool waiting(Id id) const;
  // Whether any scan waits for its answer.
  bool any_waiting() const;

  // A worker is being started at `now`; nothing changes while one runs or starts already.
  void worker_starting(Clock::time_point now);
  // The worker is ready to scan.
  void worker_ready(Clock::time_point now);
  // The worker or the session ended: every waiting scan ends, and so does every scan asked before the next start.
  void worker_gone();

 private:
  enum class Worker { Gone, Starting, Ready };

  struct Scan {
    Clock::time_point asked;
    Clock::duration limit;
    Wake wake;
    std::optional<End> end;
  };

  Clock::time_point deadline_locked(const Scan& scan) const;
  // Ends `scan` with `end` (if it still waits) and hands back its wake-up to run outside the lock.
  static Wake end_locked(Scan& scan, End end);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<Id, Scan> scans_;  // guarded by mutex_
  Worker worker_ = Worker::Gone;        // guarded by mutex_
  Clock::time_point worker_since_{};    // guarded by mutex_: when it began starting, or became ready
  Id next_id_ = 1;                      // guarded by mutex_
};

}  // namespace sensor::core::controller
