/*
 * The channel's operations each hold one mutex while they pair the single command in pending_ with
 * the caller's ticket, so a response that completes it comes back as a Delivery carrying that
 * ticket. A notification goes through feed: it is appended to the scanner of its source, and each
 * payload the scanner yields takes the same offer_locked path as a payload given to offer. Late
 * answers are set aside under the lock and handed out by take_late, whose atomic flag lets an
 * empty take skip the lock.
 */
#include "core/device_link/command_channel.hpp"

#include <utility>

namespace sensor::core::device_link {

std::optional<std::uint8_t> CommandChannel::begin(Op op, std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  const std::optional<std::uint8_t> seq = pending_.begin(op);
  // The ticket is kept only when pending_ accepted the command, so a refused begin leaves the
  // outstanding command's ticket in place.
  if (seq) ticket_ = ticket;
  return seq;
}

bool CommandChannel::abandon(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  // A differing or empty ticket means that command already completed or was given up, so the newer
  // command is left alone.
  if (ticket_ != ticket) return false;
  pending_.abandon();
  ticket_.reset();
  return true;
}

std::optional<std::uint64_t> CommandChannel::fail_outstanding() {
  std::lock_guard lock(mutex_);
  // Copied before the reset so the caller learns which waiter to fail; nullopt when nothing was
  // outstanding.
  const std::optional<std::uint64_t> ticket = ticket_;
  pending_.abandon();
  ticket_.reset();
  return ticket;
}

std::vector<Delivery> CommandChannel::feed(Source source, std::span<const std::uint8_t> notification) {
  std::vector<Delivery> delivered;
  std::lock_guard lock(mutex_);
  // Each source has its own scanner, so a partial frame from one source never joins bytes from the
  // other.
  device_protocol::ResponseReassembler& stream = source == Source::Command ? command_stream_ : data_stream_;
  stream.append(notification);
  // Drains every complete payload, since one notification may hold several frames or none.
  while (const auto payload = stream.next()) {
    if (auto delivery = offer_locked(*payload)) delivered.push_back(std::move(*delivery));
  }
  // Frames whose check failed are handed to pending_ by op and seq, after the good payloads of the
  // same notification.
  for (const auto& failed : stream.take_failed()) pending_.failed_check(failed.op, failed.seq);
  return delivered;
}

std::optional<Delivery> CommandChannel::offer(std::span<const std::uint8_t> payload) {
  std::lock_guard lock(mutex_);
  return offer_locked(payload);
}

std::optional<Delivery> CommandChannel::offer_locked(std::span<const std::uint8_t> payload) {
  device_protocol::OfferResult result = pending_.offer(payload);
  // Only the first kLateKept late answers are kept between takes.
  if (result.match == device_protocol::Match::Late && late_.size() < kLateKept) {
    late_.push_back({result.op, result.seq});
    late_kept_.store(true, std::memory_order_release);
  }
  if (!result.completion) return std::nullopt;
  // A completion with no ticket held is delivered with ticket 0. The reset makes a later abandon
  // or rejected for that ticket miss.
  const std::uint64_t ticket = ticket_.value_or(0);
  ticket_.reset();
  return Delivery{ticket, std::move(*result.completion)};
}

bool CommandChannel::outstanding() const {
  std::lock_guard lock(mutex_);
  return pending_.outstanding();
}

ChannelCounters CommandChannel::counters() const {
  std::lock_guard lock(mutex_);
  const device_protocol::ResponseCounters& c = pending_.counters();
  // overflows sums both scanners.
  return {.completed = c.completed,
          .stale = c.stale,
          .late = c.late,
          .duplicate = c.duplicate,
          .malformed = c.malformed,
          .overflows = command_stream_.overflows() + data_stream_.overflows(),
          .bad_checks = c.bad_checks};
}

std::optional<Rejected> CommandChannel::rejected(std::uint64_t ticket) const {
  std::lock_guard lock(mutex_);
  if (ticket_ != ticket) return std::nullopt;
  return pending_.rejected();
}

std::vector<LateAnswer> CommandChannel::take_late() {
  // A false flag means nothing was kept since the last take. An answer set aside just after this
  // load stays for the next take.
  if (!late_kept_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(mutex_);
  // Cleared under the lock before the list is emptied, so an answer kept by a later offer sets the
  // flag again.
  late_kept_.store(false, std::memory_order_relaxed);
  return std::exchange(late_, {});
}

}  // namespace sensor::core::device_link
