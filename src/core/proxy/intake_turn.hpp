// How the proxy's intake takes the worker's messages when the loop finds one
// of its sources readable: results before records (a record only while no
// result waits), at most kBurst messages back to back (a batch counting its
// records) before the loop has its turn and calls again. The worker's end is
// looked at only once both pipes are empty, so what it sent is routed first.
// Messages that cannot be read are dropped and reported a few at a time. Not
// thread-safe: the intake's thread alone uses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/drop_report.hpp"

namespace sensor::core::proxy {

class IntakeTurn {
 public:
  static constexpr std::size_t kBurst = 512;
  static constexpr std::chrono::seconds kUnreadableReportInterval{2};

  enum class Read { Results, Records, Nothing };
  // The queue to read next, given which pipes would give something (data, their end or an error).
  static Read what_to_read(bool results_ready, bool records_ready) {
    if (results_ready) return Read::Results;
    return records_ready ? Read::Records : Read::Nothing;
  }

  enum class After {
    Wait,          // the burst was full: the loop calls again while anything is left
    Finish,        // the run is over: the intake ends
    LookAtWorker,  // both pipes are empty: the worker's end, if it has ended, is reported now
  };
  // What follows a burst that took `taken` messages, given whether the run is over.
  static After after(std::size_t taken, bool run_over) {
    if (taken >= kBurst) return After::Wait;  // an end of the run is seen at the next call
    return run_over ? After::Finish : After::LookAtWorker;
  }

  // A message that could not be read at `now` while the run goes on: the line to log, when one is due.
  std::optional<std::string> unreadable(DropReport::Clock::time_point now) {
    const std::uint64_t count = unreadable_.note_drop(now);
    if (count == 0) return std::nullopt;
    return "Dropped " + std::to_string(count) + " message(s) that could not be read";
  }

 private:
  DropReport unreadable_{kUnreadableReportInterval};
};

// The intake's three watched descriptors: the read ends of the worker's result
// lane and records pipe, and the worker's process sentinel. A source that has ended
// (its pipe empty for good) is forgotten, and polls skip it.
class IntakePipes {
 public:
  enum class Source { Results, Records, Process };

  IntakePipes(int results, int records, int process) : fds_{results, records, process} {}

  // The descriptor of `source`; -1 once it has ended.
  int fd(Source source) const { return fds_[static_cast<int>(source)]; }
  // Forgets `source`: the descriptor to stop watching, none when it had ended already.
  std::optional<int> end(Source source);
  // Which to read now, from one poll of both pipes (a pipe's end or error counts as something to read) and
  // whether a whole message of either was read already.
  IntakeTurn::Read what_to_read(bool results_held, bool records_held) const;
  // Whether the worker's process has ended.
  bool worker_ended() const;

 private:
  int fds_[3];
};

}  // namespace sensor::core::proxy
