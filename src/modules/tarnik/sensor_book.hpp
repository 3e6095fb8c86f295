// What the worker keeps in C++ per sensor beside its maps: the dongle each
// connection holds and each sensor's reconnect backoff. One per worker object,
// made at its first use; its steps may come from any of the worker's threads.
#pragma once

#include <pybind11/pybind11.h>

#include <map>
#include <mutex>
#include <string>

#include "core/worker/dongle_book.hpp"
#include "core/worker/reconnect_policy.hpp"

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

 private:
  std::mutex mutex_;
  std::map<std::string, core::worker::ReconnectBackoff> backoffs_;  // a sensor once connected keeps its own
};

// The worker's book. The GIL is held.
SensorBook& sensor_book(py::handle worker);

}  // namespace sensor::tarnik
