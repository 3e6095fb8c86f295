// A profile's callback threads: a bounded queue and a fixed number of named
// threads, started at the first hand-off. A job carries its callback's two
// arguments and, for records, the stream generation it belongs to: a job of
// an earlier generation drops itself when its turn comes. A record's job also
// counts as delivered to its stream once it is over, so that a stop can wait
// for the records it overtook.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/delivery_count.hpp"
#include "core/profile/switches.hpp"

namespace sensor::ombrel {

namespace py = pybind11;

class CallbackPool {
 public:
  struct Options {
    std::string thread_name;  // the threads are named thread_name, or thread_name + "-" + n when several
    std::size_t threads = 1;
    std::size_t capacity = 4000;
    const char* backlog_text;  // the warning's text before the count of drops
  };

  CallbackPool(Options options, std::shared_ptr<const core::profile::Switches> switches);
  ~CallbackPool();
  CallbackPool(const CallbackPool&) = delete;
  CallbackPool& operator=(const CallbackPool&) = delete;

  // The GIL is held: queues callback(first, second) without waiting. A refusal
  // (after shutdown) and the drops of a full queue are logged. `settles`, when
  // given, counts the job once it is over: run, dropped or refused.
  void submit(py::handle callback, py::handle first, py::handle second, std::string error_text,
              std::optional<std::uint64_t> epoch, std::shared_ptr<core::DeliveryCount> settles = nullptr);
  // Takes no more work; what is queued still runs. Never waits.
  void shutdown();
  std::uint64_t dropped() const;

  struct Shared;  // what the threads share with the pool

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace sensor::ombrel
