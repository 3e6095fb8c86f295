// Threads that call the application's callbacks: a bounded queue and a fixed
// number of named owned threads, started at the first hand-off, which the exit
// joins within a bound as it does every owned thread. A profile's callbacks and
// the controller's device-found callback run on them. A job carries its
// callback's arguments and its ticket (core/profile/callback_lane.hpp): the
// stream it was queued for, and the count that a stop waits on.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/profile/callback_lane.hpp"

namespace sensor::callbacks {

namespace py = pybind11;

class CallbackPool {
 public:
  // `tag`, of the pool's log lines, lives as long as the program. Without `switches` no job belongs to a stream.
  CallbackPool(const char* tag, core::profile::LaneOptions options,
               std::shared_ptr<const core::profile::Switches> switches = nullptr);
  ~CallbackPool();
  CallbackPool(const CallbackPool&) = delete;
  CallbackPool& operator=(const CallbackPool&) = delete;

  // What a job does that finds the queue full: dropped, or (a replay's record, which is better late than
  // lost) it waits for room without the GIL while the threads take jobs.
  enum class WhenFull { Drop, Wait };

  // The GIL is held: queues callback(first, second), or callback(first) for a
  // null `second`, waiting only as `when_full` says. A refusal (after shutdown)
  // and the drops of a full queue are logged; the ticket is settled whatever
  // becomes of the job. `error_text` lives as long as the program.
  void submit(py::handle callback, py::handle first, py::handle second, std::string_view error_text,
              core::profile::JobTicket ticket = {}, WhenFull when_full = WhenFull::Drop);
  // Takes no more work; what is queued still runs. Never waits.
  void shutdown();
  // The jobs that never reached their callback: a full queue's, those without a callback or refused after
  // shutdown, and those whose stream ended before their turn.
  std::uint64_t dropped() const;

  struct Shared;  // what the threads share with the pool

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace sensor::callbacks
