/*
 * Guards the chain's state with one mutex. Every ask, answer, failure and stop moves ticket_
 * forward, so any ticket that is no longer the latest is void, and in_flight_ marks whether the
 * latest ask still awaits its answer. The caller sends each ticket returned here and sets that
 * ticket's timers. A stop also records its ticket in stop_, which lets stopped_after tell an ask
 * that a stop overtook.
 */
#include "core/controller/scan_chain.hpp"

namespace sensor::core::controller {

ScanChain::Ticket ScanChain::ask_locked() {
  in_flight_ = true;
  return ++ticket_;
}

bool ScanChain::current_locked(std::optional<Ticket> ticket) const {
  // A call without a ticket counts as the in-flight ask's; one with a ticket must match the latest
  // while an ask is in flight: after ask 5 and a stop (ticket_ 6), an answer repeating 5 moves
  // nothing.
  return !ticket || (in_flight_ && *ticket == ticket_);
}

ScanChain::StartOutcome ScanChain::start(std::int64_t period_ms) {
  if (period_ms <= 0) return {Start::Refused};
  std::lock_guard lock(mutex_);
  if (scanning_) return {Start::AlreadyOn};
  scanning_ = true;
  period_ms_ = period_ms;
  return {Start::Ask, ask_locked()};
}

void ScanChain::stop() {
  std::lock_guard lock(mutex_);
  scanning_ = false;
  in_flight_ = false;
  stop_ = ++ticket_;  // the stopped ask's timers and late answer are void
}

std::optional<ScanChain::Ticket> ScanChain::on_answer(bool terminated, std::optional<Ticket> ticket) {
  std::lock_guard lock(mutex_);
  if (!current_locked(ticket)) return std::nullopt;
  in_flight_ = false;
  ++ticket_;  // the timers of the answered ask are void
  if (!scanning_ || terminated) return std::nullopt;
  return ask_locked();
}

std::optional<ScanChain::Ticket> ScanChain::on_failure(std::optional<Ticket> ticket) {
  std::lock_guard lock(mutex_);
  if (!current_locked(ticket)) return std::nullopt;
  in_flight_ = false;
  // The retry timer carries this ticket; a stop or a new ask in the meantime moves ticket_, and
  // on_retry then finds a mismatch.
  const Ticket retry = ++ticket_;
  if (!scanning_) return std::nullopt;
  return retry;
}

std::optional<ScanChain::Ticket> ScanChain::on_retry(Ticket ticket, bool terminated) {
  std::lock_guard lock(mutex_);
  if (ticket != ticket_ || in_flight_ || !scanning_ || terminated) return std::nullopt;
  return ask_locked();
}

std::optional<ScanChain::Ticket> ScanChain::on_overdue(Ticket ticket, bool terminated) {
  std::lock_guard lock(mutex_);
  // Only the latest ask's timer acts, and only while that ask is unanswered: an answer, failure or
  // stop has moved ticket_ or cleared in_flight_.
  if (ticket != ticket_ || !in_flight_) return std::nullopt;
  in_flight_ = false;  // that answer is lost: a later start may ask again
  if (!scanning_ || terminated) return std::nullopt;
  return ask_locked();
}

bool ScanChain::stopped_after(Ticket ticket) const {
  std::lock_guard lock(mutex_);
  return stop_ > ticket;
}

std::chrono::milliseconds ScanChain::overdue_after() const {
  std::lock_guard lock(mutex_);
  // A period of days is no scan anyone waits for: the bound keeps the sum in range.
  constexpr std::int64_t kLongestPeriodMs = 7LL * 24 * 3600 * 1000;
  return std::chrono::milliseconds(period_ms_ < kLongestPeriodMs ? period_ms_ : kLongestPeriodMs) + kAnswerSlack;
}

bool ScanChain::scanning() const {
  std::lock_guard lock(mutex_);
  return scanning_;
}

std::int64_t ScanChain::period_ms() const {
  std::lock_guard lock(mutex_);
  return period_ms_;
}

}  // namespace sensor::core::controller
