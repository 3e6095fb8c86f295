// The sensors' reconnect records, kept by the worker; the map `_reconnect_info`
// shows each as a dict. A connect procedure opens a fresh record of a new
// generation. An attempt holds the generation of the record it started from:
// when the connect it runs opens the next record, the attempt's later steps
// touch only its own, never the fresh one. Requests come from any of the
// worker's threads, so every step holds the lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/worker/reconnect_policy.hpp"

namespace sensor::core::worker {

class ReconnectRecords {
 public:
  using Generation = std::uint64_t;

  struct Held {
    Generation generation = 0;
    ReconnectRecord record;
  };

  // A connect procedure's record: no attempt taken, none pending, unmarked.
  Generation open(const std::string& mac);
  std::optional<Held> find(const std::string& mac) const;
  // The sensor's link came up: its count starts again. Whether it has a record.
  bool connected(const std::string& mac);
  // A reconnect request, planned against the current record; a taken one is counted there and pending at once,
  // so that neither a second request nor its own attempt's end can come between it and its scheduling.
  struct Request {
    RequestPlan plan;
    Generation generation = 0;  // of the record planned against
  };
  Request request(const std::string& mac, long long most_attempts);
  // Whether an attempt of the record `generation` is pending; nothing once that record was replaced.
  void set_pending(const std::string& mac, Generation generation, bool pending);
  // A user's disconnect: the record is marked and nothing is pending; `forget`: it goes too. The record
  // as it was, none when there was none.
  std::optional<Held> end(const std::string& mac, bool forget);
  void forget(const std::string& mac);

 private:
  mutable std::mutex mutex_;
  Generation last_ = 0;                  // guarded by mutex_
  std::map<std::string, Held> records_;  // guarded by mutex_
};

}  // namespace sensor::core::worker
