// How long a busy machine has held a process back: the time its threads spent
// runnable but waiting for a CPU (Linux's /proc/<pid>/task/*/schedstat). A wait
// on the worker takes it off its length before saying that the worker has not
// answered: a healthy worker that a loaded machine slows is not stuck.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

namespace sensor::core::controller {

// The run-queue wait in a schedstat line ("<on cpu ns> <waiting ns> <slices>"), none when it is not one.
std::optional<std::uint64_t> run_queue_wait_ns(std::string_view schedstat);

class HeldBackClock {
 public:
  // From now on, for the process `pid`; a process that cannot be read (none: 0) counts as never held back.
  explicit HeldBackClock(long pid);

  // How long the process's threads have waited for a CPU since the clock began, all together, as last seen: a
  // thread that has ended since (the process ending, say) keeps what it had waited. All together, not the
  // longest of them: an end is a chain of threads that each wait their turn, one after another.
  std::chrono::nanoseconds held_back();

 private:
  using Waits = std::map<long, std::uint64_t>;  // per thread id
  static Waits read(long pid);

  long pid_;
  Waits begun_;
  Waits seen_;
};

}  // namespace sensor::core::controller
