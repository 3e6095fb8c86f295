// The one outstanding command of a connection and the matching of response
// payloads to it. Sequence numbers count requests and wrap 255 -> 0. Only a
// response with the outstanding (op, seq) completes it; a copy of the response
// that completed the previous command is a duplicate, anything else valid is
// stale, and a payload without the response envelope is malformed. None of
// them ever completes a command.
//
// A stale response that answers a command given up (time-out, link loss,
// cancellation) is late: a slow link or a starved host delivered it after its
// wait. It is set aside and not held against the command outstanding then, so
// that command waits for its own answer and fails, if it does, for what
// happened to it; a copy of it is a duplicate (a universal stream's responses
// are offered twice). A sequence number taken again forgets the command it
// named.
//
// Not thread-safe: the owner serialises calls.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/device_protocol/messages.hpp"

namespace sensor::core::device_protocol {

struct ResponseCounters {
  std::uint64_t completed = 0;
  std::uint64_t stale = 0;  // the late ones among them
  std::uint64_t late = 0;
  std::uint64_t duplicate = 0;
  std::uint64_t malformed = 0;
  std::uint64_t bad_checks = 0;  // response frames whose check failed
};

// The outstanding command's answers that no check let through: frames with its op and sequence number whose check
// failed, and valid responses of its op with another sequence number.
struct Rejected {
  std::uint64_t bad_checks = 0;
  std::uint64_t out_of_sequence = 0;
  bool any() const { return bad_checks + out_of_sequence > 0; }
};

enum class Match { Completed, Late, Stale, Duplicate, Malformed };

struct Completion {
  Op op = Op::GetInfo;
  std::uint8_t seq = 0;
  std::uint8_t status = 0;
  std::vector<std::uint8_t> data;
};

struct OfferResult {
  Match match = Match::Malformed;
  std::optional<Completion> completion;  // set when completed
  std::uint8_t op = 0;                   // the response's op (without the response bit) and seq, unless malformed
  std::uint8_t seq = 0;
};

class PendingCommand {
 public:
  // Takes the next sequence number for `op`; nullopt while a command is
  // outstanding (one at a time).
  std::optional<std::uint8_t> begin(Op op);
  // The outstanding command ended without its response (time-out, link loss,
  // failed write, cancellation): its answer, should it come, is late.
  void abandon();
  bool outstanding() const { return outstanding_.has_value(); }

  OfferResult offer(std::span<const std::uint8_t> payload);
  // A response frame of `op` (without the response bit) and `seq` whose check failed.
  void failed_check(std::uint8_t op, std::uint8_t seq);
  const ResponseCounters& counters() const { return counters_; }
  // What the outstanding command met since it began.
  const Rejected& rejected() const { return rejected_; }

 private:
  struct Key {
    std::uint8_t op;
    std::uint8_t seq;
    friend bool operator==(Key, Key) = default;
  };
  std::uint8_t next_seq_ = 0;
  std::optional<Key> outstanding_;
  std::optional<Key> last_completed_;
  struct GivenUp {
    std::uint8_t op;
    bool answered = false;  // its late answer came: a copy of it is a duplicate
  };
  std::array<std::optional<GivenUp>, 256> given_up_;  // by seq: the command abandoned with it
  ResponseCounters counters_;
  Rejected rejected_;
};

}  // namespace sensor::core::device_protocol
