// The replay calls under way, by sensor. A replay streams through its
// profile as a stream of the profile's own, and its call waits, after the
// worker's answer, until the profile was handed as many of its records as the
// answer reports (the answer, on the result queue, overtakes them). A stop
// waits until the call of its sensor is over, so that a replay asked for next
// has the profile to itself, and cuts the call's wait for records short when
// it cannot wait longer; the worker's end ends every such wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/delivery_count.hpp"

namespace sensor::core::controller {

class ReplayWatch {
 public:
  // One replay call, from its start to its end (the object's life): `records` is the count its wait is on
  // (none for a call that waits for none).
  class Watching {
   public:
    Watching(ReplayWatch& watch, std::string mac, std::shared_ptr<DeliveryCount> records);
    ~Watching();
    Watching(const Watching&) = delete;
    Watching& operator=(const Watching&) = delete;

   private:
    friend class ReplayWatch;
    ReplayWatch& watch_;
    std::string mac_;
    std::shared_ptr<DeliveryCount> records_;
  };

  // Waits until no replay call on `mac` is under way or `bound` passed; true when none is.
  bool wait_unwatched(std::string_view mac, std::chrono::nanoseconds bound) const;
  // A stop of `mac` that cannot wait longer: the calls on `mac` wait for no more records.
  void cut(std::string_view mac);
  // The worker ended: the calls under way wait for no more records (a restarted worker's are watched afresh).
  void end();

 private:
  bool watches_locked(std::string_view mac) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable unwatched_;  // a Watching ended
  std::vector<const Watching*> calls_;         // guarded by mutex_
};

}  // namespace sensor::core::controller
