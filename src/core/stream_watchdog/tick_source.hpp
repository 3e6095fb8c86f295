// The watchdog's tick: a timed wait that a stop ends at once. In stepped mode
// (tests) time never ends a wait; each step() releases exactly one tick and
// waits until the watchdog reports it done, so a test drives the real thread
// without sleeping through its interval.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace sensor::core::stream_watchdog {

class TickSource {
 public:
  explicit TickSource(std::chrono::duration<double> interval) : interval_(interval) {}

  // Waits for the next tick. False once a stop was requested.
  bool wait(std::stop_token stop);
  // The watchdog has finished the tick that wait() last granted.
  void tick_done();

  // Switches to stepped mode, releases one tick and waits up to `timeout` for
  // it to be done. False when it was not (the watchdog stopped or is stuck).
  bool step(std::chrono::duration<double> timeout);

 private:
  std::chrono::duration<double> interval_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool stepped_ = false;
  std::uint64_t granted_ = 0;   // steps asked for
  std::uint64_t started_ = 0;   // ticks begun
  std::uint64_t finished_ = 0;  // ticks done
};

}  // namespace sensor::core::stream_watchdog
