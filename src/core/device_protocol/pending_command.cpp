/*
 * Tracks at most one outstanding (op, seq) command and sorts each incoming payload into exactly
 * one Match. offer tests in a fixed order: malformed envelope, the outstanding key, the last
 * completed key, then the abandoned command recorded for that seq; anything else is stale. begin,
 * abandon and the arrival of a response move the key between outstanding_, last_completed_ and
 * given_up_. The counters keep running across commands, while rejected_ starts over with each new
 * command.
 */
#include "core/device_protocol/pending_command.hpp"

namespace sensor::core::device_protocol {

std::optional<std::uint8_t> PendingCommand::begin(Op op) {
  if (outstanding_) return std::nullopt;
  // uint8_t arithmetic wraps, so 256 begins later the same number is reused.
  const std::uint8_t seq = next_seq_++;  // wraps 255 -> 0
  outstanding_ = Key{static_cast<std::uint8_t>(op), seq};
  given_up_[seq].reset();  // an answer with this number is the new command's now
  rejected_ = {};
  return seq;
}

void PendingCommand::abandon() {
  // Calling abandon with nothing outstanding records nothing.
  if (outstanding_) given_up_[outstanding_->seq] = GivenUp{outstanding_->op};
  outstanding_.reset();
}

OfferResult PendingCommand::offer(std::span<const std::uint8_t> payload) {
  const std::optional<ResponseHeader> header = parse_response(payload);
  if (!header) {
    ++counters_.malformed;
    return {Match::Malformed, std::nullopt};
  }
  const Key key{header->op, header->seq};
  if (outstanding_ && *outstanding_ == key) {
    outstanding_.reset();
    last_completed_ = key;
    ++counters_.completed;
    // The data is copied into the Completion so it outlives the payload span.
    return {Match::Completed,
            Completion{static_cast<Op>(key.op), key.seq, header->status,
                       std::vector<std::uint8_t>(header->data.begin(), header->data.end())},
            key.op, key.seq};
  }
  if (last_completed_ && *last_completed_ == key) {
    ++counters_.duplicate;
    return {Match::Duplicate, std::nullopt, key.op, key.seq};
  }
  // For example, seq 5 is abandoned and seq 6 begins. The first (op, 5) answer is Late, a copy of
  // it is Duplicate, and neither counts against seq 6.
  if (std::optional<GivenUp>& given_up = given_up_[key.seq]; given_up && given_up->op == key.op) {
    if (given_up->answered) {
      ++counters_.duplicate;
      return {Match::Duplicate, std::nullopt, key.op, key.seq};
    }
    given_up->answered = true;
    ++counters_.stale;
    ++counters_.late;
    return {Match::Late, std::nullopt, key.op, key.seq};
  }
  ++counters_.stale;
  // Only the outstanding op's answers with another seq count as out of sequence.
  if (outstanding_ && outstanding_->op == key.op) ++rejected_.out_of_sequence;
  return {Match::Stale, std::nullopt, key.op, key.seq};
}

void PendingCommand::failed_check(std::uint8_t op, std::uint8_t seq) {
  ++counters_.bad_checks;
  // Every failed check is counted, but only one matching the outstanding key counts against the
  // current command.
  if (outstanding_ && *outstanding_ == Key{op, seq}) ++rejected_.bad_checks;
}

}  // namespace sensor::core::device_protocol
