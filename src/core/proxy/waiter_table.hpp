// The proxy's commands that wait for their result, by correlation id. Each
// entry has one deadline, and whoever takes an entry out first decides how its
// command ends: the result's arrival, the deadline, a put that failed, the
// proxy's stop or the worker's death. So a result that arrives in time always
// reaches its caller, and one that comes later finds nothing and is dropped.
//
// A closed table refuses new entries: a command sent while the proxy stops (or
// after its worker died) ends at once instead of waiting for a result that can
// no longer come. The table is bounded; every caller in it waits with a
// deadline, so entries whose deadline has passed can make room.
//
// Thread-safe. Waiters are moved out and handed back to the caller, never
// touched under the lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sensor::core::proxy {

template <typename Waiter>
class WaiterTable {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Added { Yes, Full, Duplicate, Closed };

  explicit WaiterTable(std::size_t capacity) : capacity_(capacity) {}

  Added add(std::string id, Waiter waiter, Clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    if (closed_) return Added::Closed;
    if (entries_.size() >= capacity_) return Added::Full;
    return insert_locked(std::move(id), std::move(waiter), deadline);
  }

  struct AddOutcome {
    Added added;
    std::vector<Waiter> overdue;  // taken out to make room: their commands end now
  };

  // As add(), but a full table first lets go of the waiters whose deadline is not after `now` (their callers
  // may be gone, a closed loop's among them).
  AddOutcome add_making_room(std::string id, Waiter waiter, Clock::time_point deadline, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    AddOutcome outcome{Added::Closed, {}};
    if (closed_) return outcome;
    if (entries_.size() >= capacity_) outcome.overdue = take_overdue_locked(now);
    outcome.added =
        entries_.size() >= capacity_ ? Added::Full : insert_locked(std::move(id), std::move(waiter), deadline);
    return outcome;
  }

  // The waiter of `id`, now out of the table; none when another took it first.
  std::optional<Waiter> take(std::string_view id) {
    std::lock_guard lock(mutex_);
    const auto at = entries_.find(id);
    if (at == entries_.end()) return std::nullopt;
    Waiter waiter = std::move(at->second.waiter);
    entries_.erase(at);
    return waiter;
  }

  // Every waiter whose deadline is not after `now`, out of the table.
  std::vector<Waiter> take_overdue(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    return take_overdue_locked(now);
  }

  // Refuses new entries from now on and hands out every waiter.
  std::vector<Waiter> close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    std::vector<Waiter> all;
    all.reserve(entries_.size());
    for (auto& [id, entry] : entries_) all.push_back(std::move(entry.waiter));
    entries_.clear();
    return all;
  }

  // Takes new entries again (a fresh worker run).
  void reopen() {
    std::lock_guard lock(mutex_);
    closed_ = false;
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  // The ids waiting now, with what `describe` tells of each waiter.
  template <typename Describe>
  std::vector<std::pair<std::string, decltype(std::declval<Describe>()(std::declval<const Waiter&>()))>> snapshot(
      Describe&& describe) const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, decltype(describe(std::declval<const Waiter&>()))>> ids;
    for (const auto& [id, entry] : entries_) ids.emplace_back(id, describe(entry.waiter));
    return ids;
  }

 private:
  Added insert_locked(std::string id, Waiter waiter, Clock::time_point deadline) {
    const auto [at, inserted] = entries_.try_emplace(std::move(id), Entry{std::move(waiter), deadline});
    return inserted ? Added::Yes : Added::Duplicate;
  }

  std::vector<Waiter> take_overdue_locked(Clock::time_point now) {
    std::vector<Waiter> overdue;
    for (auto at = entries_.begin(); at != entries_.end();) {
      if (at->second.deadline <= now) {
        overdue.push_back(std::move(at->second.waiter));
        at = entries_.erase(at);
      } else {
        ++at;
      }
    }
    return overdue;
  }

  struct Entry {
    Waiter waiter;
    Clock::time_point deadline;
  };

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mutex_
  bool closed_ = false;                                // guarded by mutex_
};

}  // namespace sensor::core::proxy
