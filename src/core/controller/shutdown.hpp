// The controller's shutdown: once per process, every step run whatever the
// steps before it did, every wait bounded, and never on a thread that one of
// its own steps has to stop or join.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sensor::core::controller {

// Releasing the connected sensors (all at once) may take this long in all.
inline constexpr std::chrono::seconds kReleaseBound{25};
// A shutdown that the process's exit runs: what the application never asked for must not hold the exit long.
inline constexpr std::chrono::seconds kExitReleaseBound{4};

// The thread that asks for the shutdown.
enum class Caller {
  Application,        // any thread the SDK does not run
  ProxyThread,        // "Dorvalt result" or "Dorvalt cmd": the proxy's stop joins it
  PrivateLoopThread,  // the SDK's own loop thread: stopping the loop joins it
  AdoptedLoopThread,  // the application's loop that the SDK adopted: nothing joins it
};

// Whether the shutdown runs on the caller's thread or on a helper of its own.
enum class Where { Here, OnHelper };
Where where_to_shut_down(Caller caller);

// How long the exit waits for a hurried shutdown under way on another thread
// to end: well beyond its steps' hurried bounds (the worker's end, the joins of
// the proxy's threads and of the log writers).
inline constexpr std::chrono::seconds kHurriedShutdownBound{15};

// The process's one shutdown: claimed once, never again, then finished once
// its steps have run, which others may wait for. Plain atomics, which a forked
// child may set whatever its parent's threads were doing.
class ShutdownOnce {
 public:
  // True for the first caller only.
  bool claim() { return !claimed_.exchange(true); }
  bool claimed() const { return claimed_.load(); }
  void finish() { finished_.store(true); }
  bool finished() const { return finished_.load(); }
  // Waits up to `timeout` for the end of the claimed shutdown, looking now and then; true once it has ended.
  bool wait_finished_for(std::chrono::nanoseconds timeout) const;

 private:
  std::atomic<bool> claimed_{false};
  std::atomic<bool> finished_{false};
};

struct ShutdownStep {
  std::string name;
  std::function<void()> run;
};

// Runs every step in order; a step that throws is reported through
// `on_failure` (called inside the handler, so the exception is current) and
// the next step runs.
void run_steps(const std::vector<ShutdownStep>& steps, const std::function<void(const std::string& name)>& on_failure);

// What is left of `bound` since `start`, never negative.
std::chrono::nanoseconds remaining(std::chrono::steady_clock::time_point start, std::chrono::nanoseconds bound,
                                   std::chrono::steady_clock::time_point now);

// The commands that release one sensor, in order: its stream stopped first when it streams (after its init),
// then its link closed.
std::span<const std::string_view> release_commands(bool streaming);

// The release of the connected sensors within one bound: each waits what is
// left of it (a sensor's command at most kCommandSeconds); a sensor reached
// once it is spent, or one still linked after its release, counts as not
// released, and one warning names how many were not.
class ReleaseBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kCommandSeconds = 10.0;

  ReleaseBudget(std::chrono::nanoseconds bound, Clock::time_point start) : bound_(bound), start_(start) {}

  // What is left at `now`, in seconds; 0 once spent.
  double left_seconds(Clock::time_point now) const;
  // How long the next sensor's commands may wait; none once the bound is spent, the sensor then counted.
  std::optional<double> command_seconds(Clock::time_point now);
  void not_released() { ++not_released_; }
  // The warning when sensors were not released.
  std::optional<std::string> report() const;

 private:
  std::chrono::nanoseconds bound_;
  Clock::time_point start_;
  std::size_t not_released_ = 0;
};

}  // namespace sensor::core::controller
