// What the worker keeps per sensor beside its maps: the dongle each connection
// holds, each sensor's state (`_device_states` shows it), battery poll interval
// (`_power_intervals`), reconnect record and backoff, and the tally of its
// stream's records. One per worker; its steps may come from any of the
// worker's threads, so each holds the book's lock. A sensor keeps its backoff
// and its tally across its connections.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/worker/dongle_book.hpp"
#include "core/worker/reconnect_policy.hpp"
#include "core/worker/reconnect_records.hpp"
#include "core/worker/sensor_session.hpp"
#include "core/worker/stream_tally.hpp"

namespace sensor::core::worker {

class SensorBook {
 public:
  using Clock = ReconnectBackoff::Clock;
  using Seconds = ReconnectBackoff::Seconds;

  DongleBook dongles;
  ReconnectRecords reconnects;

  // The sensor's link came up at `now`.
  void link_up(const std::string& mac, Clock::time_point now);
  // The sensor's link went at `now`; one that held for `stable` or longer ends its backoff.
  void link_lost(const std::string& mac, Clock::time_point now, Seconds stable);
  // The wait before the sensor's next reconnect attempt (ReconnectBackoff::next_wait).
  Seconds next_reconnect_wait(const std::string& mac, Seconds first, Seconds ceiling);

  // The sensor's state, which it keeps once it has one; none before its first connect.
  void set_state(const std::string& mac, SensorState state);
  std::optional<SensorState> state(const std::string& mac);

  // The sensor's battery poll interval in ms, 0 (no polling) before an init kept one.
  void set_power_interval(const std::string& mac, std::int64_t ms);
  std::int64_t power_interval(const std::string& mac);

  // The sensor's stream tally, one for all its connections: a start names the stream.
  std::shared_ptr<StreamTally> stream_tally(const std::string& mac);

 private:
  std::mutex mutex_;
  std::map<std::string, SensorState> states_;                    // guarded by mutex_
  std::map<std::string, std::int64_t> power_intervals_;          // guarded by mutex_
  std::map<std::string, ReconnectBackoff> backoffs_;             // guarded by mutex_
  std::map<std::string, std::shared_ptr<StreamTally>> tallies_;  // guarded by mutex_
};

}  // namespace sensor::core::worker
