// Periodic scanning as a chain of single discoveries: each answer asks for the
// next while scanning is on. Exactly one discovery is in flight at a time, so a
// stop followed by a start never leaves two chains (two dongles held). A chain
// never ends silently while scanning is on: a failed discovery is asked again
// after a pause, and one whose answer never comes (skipped or dropped by the
// worker) is asked again once it is overdue.
//
// Every ask carries a ticket; a timer set for an ask acts only if no later ask
// or answer has happened since. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace sensor::core::controller {

class ScanChain {
 public:
  using Ticket = std::uint64_t;
  static constexpr std::chrono::milliseconds kRetryAfterError{1000};
  static constexpr std::chrono::milliseconds kAnswerSlack{10000};

  enum class Start { Refused, AlreadyOn, Waiting, Ask };
  struct StartOutcome {
    Start outcome;
    Ticket ticket = 0;  // for Ask
  };

  // Turns scanning on with `period_ms`. Refused for a period of 0 or less; a
  // chain already on keeps its period; Waiting when the discovery of an earlier
  // chain is still in flight (its answer continues this chain).
  StartOutcome start(std::int64_t period_ms);
  void stop();

  // A "devices" answer came: the ticket of the next ask, if the chain goes on.
  std::optional<Ticket> on_answer(bool terminated);
  // A discovery failed: the ticket to retry with after kRetryAfterError, if scanning.
  std::optional<Ticket> on_failure();
  // The retry timer of `ticket` fired: the ticket of the ask, if still due.
  std::optional<Ticket> on_retry(Ticket ticket, bool terminated);
  // The overdue timer of `ticket` fired: the ticket of a new ask, if that
  // discovery is still unanswered and scanning is on.
  std::optional<Ticket> on_overdue(Ticket ticket, bool terminated);

  // How long after an ask its answer is overdue.
  std::chrono::milliseconds overdue_after() const;
  bool scanning() const;
  std::int64_t period_ms() const;

 private:
  Ticket ask_locked();

  mutable std::mutex mutex_;
  bool scanning_ = false;
  bool in_flight_ = false;
  std::int64_t period_ms_ = 0;
  Ticket ticket_ = 0;  // the latest ask or retry
};

}  // namespace sensor::core::controller
