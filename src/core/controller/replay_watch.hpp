// The records of a replay on their way to its profile. The worker answers a
// replay on its result queue, which the proxy reads ahead of the data queue,
// so the answer overtakes the replay's last records; the answer says how many
// records the replay sent, and the controller keeps the profile's streaming
// switch on until the profile was handed that many, the worker has ended, a
// bound has passed, or a stop that cannot wait longer cut the wait short.
//
// Counting starts before the command goes out, so no record of the replay is
// missed. Each replay has an id of its own, which its command carries and the
// worker marks its records with: while a MAC is watched, only the records of
// a replay watched reach its profile and count. Records of a stream stopped
// just before may still be on the data queue behind the stop's answer, and so
// may those of an earlier replay of the MAC whose call gave up waiting for them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/delivery_count.hpp"

namespace sensor::core::controller {

class ReplayWatch {
 public:
  using Outcome = DeliveryCount::Outcome;

  struct Count {
    std::string mac;
    std::uint64_t replay = 0;
    DeliveryCount records;
  };

  // One replay's count, from its start to its end (the object's life).
  class Watching {
   public:
    Watching(ReplayWatch& watch, std::string mac);
    ~Watching();
    Watching(const Watching&) = delete;
    Watching& operator=(const Watching&) = delete;

    // The replay's id: its command carries it, and the worker marks its records with it.
    std::uint64_t replay() const { return count_->replay; }
    // Waits until `expected` records were seen, the worker ended, or `bound` passed.
    Outcome wait(std::uint64_t expected, std::chrono::nanoseconds bound) const;
    std::uint64_t seen() const;

   private:
    ReplayWatch& watch_;
    std::shared_ptr<Count> count_;
  };

  // Whether any replay is watched: the router looks at a message's kind only then.
  bool watching() const noexcept { return watched_.load(std::memory_order_relaxed) > 0; }
  // Whether a replay of `mac` is watched.
  bool watches(std::string_view mac) const;
  // Whether the replay `replay` of `mac` is watched: a record so marked is its.
  bool watches(std::string_view mac, std::uint64_t replay) const;
  // Waits until no replay of `mac` is watched (each has handed its profile its records and given its
  // switch back) or `bound` passed; true when none is.
  bool wait_unwatched(std::string_view mac, std::chrono::nanoseconds bound) const;
  // One record of the replay `replay` of `mac` was handed to its profile.
  void note(std::string_view mac, std::uint64_t replay);
  // A stop of `mac` that cannot wait longer: the replays of `mac` watched now wait for no more records.
  void cut(std::string_view mac);
  // The worker ended: the replays watched now wait no more (a restarted worker's are watched afresh).
  void end();

 private:
  bool watches_locked(std::string_view mac) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable unwatched_;   // a Watching ended
  std::vector<std::shared_ptr<Count>> counts_;  // guarded by mutex_
  std::uint64_t last_replay_ = 0;               // guarded by mutex_
  std::atomic<std::size_t> watched_{0};
};

}  // namespace sensor::core::controller
