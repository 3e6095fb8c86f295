// What the worker keeps in C++ per sensor beside its maps: the dongle each
// connection holds, each sensor's reconnect backoff and the tally of its
// stream's records. One per worker object,
// made at its first use; its steps may come from any of the worker's threads.
#pragma once

#include <pybind11/pybind11.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/worker/dongle_book.hpp"
#include "core/worker/reconnect_policy.hpp"
#include "core/worker/stream_tally.hpp"

namespace sensor::tarnik {

namespace py = pybind11;

class SensorBook {
 public:
  core::worker::DongleBook dongles;

  // Runs `step` on the sensor's backoff under the book's lock.
  template <typename Step>
  auto with_backoff(const std::string& mac, Step&& step) {
    const std::lock_guard lock(mutex_);
    return step(backoffs_[mac]);
  }

  // The sensor's stream tally, one for all its connections: a start names the stream.
  std::shared_ptr<core::worker::StreamTally> stream_tally(const std::string& mac) {
    const std::lock_guard lock(mutex_);
    auto& tally = tallies_[mac];
    if (!tally) tally = std::make_shared<core::worker::StreamTally>();
    return tally;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, core::worker::ReconnectBackoff> backoffs_;             // a sensor once connected keeps its own
  std::map<std::string, std::shared_ptr<core::worker::StreamTally>> tallies_;  // guarded by mutex_
};

// The worker's book. The GIL is held.
SensorBook& sensor_book(py::handle worker);

}  // namespace sensor::tarnik
