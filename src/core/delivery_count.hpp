// The records of one stream or replay on their way to the application,
// counted as they are handed on, so that whoever ends the stream can wait
// until as many arrived as the worker reports it sent. The worker answers on
// its result queue, which the proxy reads ahead of the data queue, so its
// answer overtakes the last records.
//
// A wait ends when the count is reached, when the count is ended (the worker
// or the receiver went away), or after its bound. A caller on an event loop
// looks at the outcome between pauses instead of blocking the loop.
//
// A stop also says where its stream's records went: it closes the count,
// which from then on lets no record reach the callback, and so knows exactly
// how many did and how many were dropped before it; the rest are its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace sensor::core {

class DeliveryCount {
 public:
  enum class Outcome { Delivered, TimedOut, Ended };
  struct Tally {
    std::uint64_t delivered = 0;
    std::uint64_t dropped = 0;
  };

  // One more record handed on. Any thread.
  void note();
  // A record about to reach the callback, note()d once the callback returned; false once the count was closed:
  // the record is dropped instead.
  bool admit();
  // One more record handed on that never reached the callback.
  void drop();
  // No record is admitted from now on: those admitted and those dropped until now.
  Tally close();
  // No more records come: every wait ends now, and later ones at once.
  void end();
  std::uint64_t seen() const;

  // Blocks until `expected` records were seen, the count ended, or `bound` passed.
  Outcome wait(std::uint64_t expected, std::chrono::nanoseconds bound);
  // Whether `expected` was reached (Delivered), the count ended, or neither yet (TimedOut).
  Outcome outcome(std::uint64_t expected) const;

 private:
  Outcome outcome_locked(std::uint64_t expected) const;
  void note_locked(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t seen_ = 0;             // guarded by mutex_
  std::uint64_t wanted_ = UINT64_MAX;  // guarded by mutex_: only reaching it wakes a waiter
  Tally tally_;                        // guarded by mutex_; frozen once closed
  bool closed_ = false;                // guarded by mutex_
  bool ended_ = false;                 // guarded by mutex_
};

}  // namespace sensor::core
