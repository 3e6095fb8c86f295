/*
 * Keeps one-shot scans in a map under one mutex. open() gives each scan an id, and settle(),
 * expire(), wait() or worker_gone() end it at most once; close() then drops it. A scan's deadline
 * is its limit counted from the later of its ask and the worker's readiness, so worker_starting()
 * and worker_ready() move it. Ending a scan hands back its wake-up, which runs after the lock is
 * released.
 */
#include "core/controller/one_shot_scans.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace sensor::core::controller {

// A period of 5000 ms, beyond of 10 s and longest of 60 s gives 15 s; a sum above 60 s is cut to
// 60 s, and a negative or NaN sum gives 0.
OneShotScans::Clock::duration OneShotScans::limit_for(double period_ms, double beyond_seconds, double longest_seconds) {
  double seconds = beyond_seconds + period_ms / 1000.0;
  if (!(seconds >= 0.0)) seconds = 0.0;  // NaN too
  seconds = std::min(seconds, longest_seconds);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::optional<OneShotScans::Id> OneShotScans::open(Clock::duration limit, Clock::time_point now, Wake wake) {
  Wake ended_now;
  Id id = 0;
  {
    std::lock_guard lock(mutex_);
    // Ended scans count toward this cap until they are closed.
    if (scans_.size() >= kMaxWaiting) return std::nullopt;
    id = next_id_++;
    Scan& scan = scans_[id] = Scan{now, std::max(limit, Clock::duration::zero()), std::move(wake), std::nullopt};
    // With no worker the scan ends at once, yet it keeps its entry and its id is still returned.
    if (worker_ == Worker::Gone) ended_now = end_locked(scan, End::WorkerGone);
  }
  if (ended_now) ended_now();
  return id;
}

bool OneShotScans::settle(Id id, End end) {
  Wake wake;
  {
    std::lock_guard lock(mutex_);
    const auto it = scans_.find(id);
    if (it == scans_.end() || it->second.end) return false;
    wake = end_locked(it->second, end);
  }
  changed_.notify_all();
  if (wake) wake();
  return true;
}

std::optional<OneShotScans::End> OneShotScans::wait(Id id, Clock::duration slice) {
  std::unique_lock lock(mutex_);
  const auto it = scans_.find(id);
  if (it == scans_.end()) return End::TimedOut;  // closed: nothing comes for it
  Scan& scan = it->second;
  // The deadline is read again at each wake: the worker's readiness moves it.
  const Clock::time_point until = Clock::now() + slice;
  while (!scan.end) {
    const Clock::time_point deadline = deadline_locked(scan);
    if (Clock::now() >= deadline) {
      Wake wake = end_locked(scan, End::TimedOut);
      lock.unlock();
      if (wake) wake();
      return End::TimedOut;
    }
    // A timeout past `until` returns with the scan still waiting. Any earlier wake loops back, so
    // the deadline check ends a scan that is past its deadline.
    if (changed_.wait_until(lock, std::min(until, deadline)) == std::cv_status::timeout && Clock::now() >= until) {
      break;
    }
  }
  return scan.end;
}

std::optional<OneShotScans::End> OneShotScans::expire(Id id, Clock::time_point now) {
  Wake wake;
  {
    std::lock_guard lock(mutex_);
    const auto it = scans_.find(id);
    // An unknown or already closed id counts as timed out.
    if (it == scans_.end()) return End::TimedOut;
    Scan& scan = it->second;
    if (scan.end) return scan.end;
    if (now < deadline_locked(scan)) return std::nullopt;
    wake = end_locked(scan, End::TimedOut);
  }
  changed_.notify_all();
  if (wake) wake();
  return End::TimedOut;
}

OneShotScans::Clock::duration OneShotScans::left(Id id, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  const auto it = scans_.find(id);
  if (it == scans_.end() || it->second.end) return Clock::duration::zero();
  return std::max(Clock::duration::zero(), deadline_locked(it->second) - now);
}

bool OneShotScans::close(Id id) {
  Wake dropped;  // let go of outside the lock: it may own resources
  std::lock_guard lock(mutex_);
  const auto it = scans_.find(id);
  if (it == scans_.end()) return false;
  const std::optional<End> end = it->second.end;
  dropped = std::move(it->second.wake);
  scans_.erase(it);
  // A scan that was answered, failed or ended with WorkerGone needs no stop, and neither does any
  // scan once the worker is gone.
  return worker_ != Worker::Gone && (!end || *end == End::TimedOut);
}

bool OneShotScans::waiting(Id id) const {
  std::lock_guard lock(mutex_);
  const auto it = scans_.find(id);
  return it != scans_.end() && !it->second.end;
}

bool OneShotScans::any_waiting() const {
  std::lock_guard lock(mutex_);
  return std::any_of(scans_.begin(), scans_.end(), [](const auto& entry) { return !entry.second.end; });
}

void OneShotScans::worker_starting(Clock::time_point now) {
  {
    std::lock_guard lock(mutex_);
    if (worker_ != Worker::Gone) return;  // one running or starting already: its scans keep their deadlines
    worker_ = Worker::Starting;
    worker_since_ = now;
  }
  changed_.notify_all();
}

void OneShotScans::worker_ready(Clock::time_point now) {
  {
    std::lock_guard lock(mutex_);
    if (worker_ == Worker::Ready) return;  // the same worker: its scans keep their deadlines
    worker_ = Worker::Ready;
    worker_since_ = now;
  }
  changed_.notify_all();
}

void OneShotScans::worker_gone() {
  std::vector<Wake> wakes;
  {
    std::lock_guard lock(mutex_);
    // Gone stays set, so later open() calls end their scans at once until worker_starting() runs.
    worker_ = Worker::Gone;
    for (auto& [id, scan] : scans_) {
      if (Wake wake = end_locked(scan, End::WorkerGone)) wakes.push_back(std::move(wake));
    }
  }
  changed_.notify_all();
  for (Wake& wake : wakes) wake();
}

OneShotScans::Clock::time_point OneShotScans::deadline_locked(const Scan& scan) const {
  // With a worker started at t, a scan asked at t+5 s with a 10 s limit has a deadline of t+40 s;
  // once the worker is ready at t+12 s, the deadline becomes t+22 s.
  const Clock::time_point ready_by = worker_ == Worker::Ready ? worker_since_ : worker_since_ + kWorkerStartBound;
  return std::max(scan.asked, ready_by) + scan.limit;
}

OneShotScans::Wake OneShotScans::end_locked(Scan& scan, End end) {
  // Returns null for a scan that has already ended, so its first end sticks and its wake runs only
  // once.
  if (scan.end) return nullptr;
  scan.end = end;
  return std::exchange(scan.wake, nullptr);
}

}  // namespace sensor::core::controller
