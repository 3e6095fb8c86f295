// Periodic scanning as a chain of single discoveries: each answer asks for the
// next while scanning is on. At most one discovery of the chain is in flight:
// a stop ends the running one (the worker is told to end it and free its
// dongle), and an answer or failure that repeats an earlier ask's ticket moves
// nothing, so a stop followed by a start never leaves two chains (two dongles
// held). A chain never ends silently while scanning is on: a failed discovery
// is asked again after a pause, and one whose answer never comes (dropped by
// the worker) is asked again once it is overdue.
//
// Every ask carries a ticket, which the worker repeats in its answer; a timer
// set for an ask acts only if no later ask or answer has happened since.
// Thread-safe.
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

  enum class Start { Refused, AlreadyOn, Ask };
  struct StartOutcome {
    Start outcome;
    Ticket ticket = 0;  // for Ask
  };

  // Turns scanning on with `period_ms`. Refused for a period of 0 or less; a
  // chain already on keeps its period.
  StartOutcome start(std::int64_t period_ms);
  // Turns scanning off; the discovery in flight counts as ended.
  void stop();

  // A "devices" answer came, repeating `ticket` (none: the ask in flight): the ticket of the next ask, if the chain
  // goes on. The answer of an earlier ask moves nothing.
  std::optional<Ticket> on_answer(bool terminated, std::optional<Ticket> ticket = std::nullopt);
  // A discovery failed, or the worker ended (`ticket` as above): the ticket to retry with after kRetryAfterError,
  // if scanning.
  std::optional<Ticket> on_failure(std::optional<Ticket> ticket = std::nullopt);
  // The retry timer of `ticket` fired: the ticket of the ask, if still due.
  std::optional<Ticket> on_retry(Ticket ticket, bool terminated);
  // The overdue timer of `ticket` fired: the ticket of a new ask, if that
  // discovery is still unanswered and scanning is on.
  std::optional<Ticket> on_overdue(Ticket ticket, bool terminated);

  // Whether a stop came after `ticket` was asked: its ask is not sent, or, when it was on its way meanwhile (the stop
  // found nothing yet to stop in the worker, maybe not even a worker), it is stopped once sent.
  bool stopped_after(Ticket ticket) const;

  // How long after an ask its answer is overdue.
  std::chrono::milliseconds overdue_after() const;
  bool scanning() const;
  std::int64_t period_ms() const;

 private:
  Ticket ask_locked();
  // Whether an answer or failure repeating `ticket` is the ask in flight's.
  bool current_locked(std::optional<Ticket> ticket) const;

  mutable std::mutex mutex_;
  bool scanning_ = false;
  bool in_flight_ = false;
  std::int64_t period_ms_ = 0;
  Ticket ticket_ = 0;  // the latest ask or retry
  Ticket stop_ = 0;    // the ticket that the latest stop took: every ask before it is stopped
};

}  // namespace sensor::core::controller
