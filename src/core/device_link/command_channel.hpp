// The command side of one sensor connection, shared by the threads that see
// its notifications: the one outstanding command (with the caller's ticket,
// by which the module finds the waiter to complete) and the two response
// scanners, one for the command characteristic and one for a universal data
// stream, in which responses sit between data frames.
//
// Every operation takes the channel's mutex, so notifications from a foreign
// thread, the caller's loop and a link-end callback never interleave.
//
//   auto seq = channel.begin(Op::GetBattery, ticket);   // then write the request
//   for (auto& done : channel.feed(Source::Command, notification)) complete(done);
//   channel.abandon(ticket);                              // time-out, failed write, cancellation
//   for (auto& late : channel.take_late()) log(late);      // answers that came after their command was given up
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/device_protocol/pending_command.hpp"
#include "core/device_protocol/response_reassembler.hpp"

namespace sensor::core::device_link {

using device_protocol::Completion;
using device_protocol::Op;
using device_protocol::Rejected;

enum class Source { Command, Data };

// A response that completed the command begun with `ticket`.
struct Delivery {
  std::uint64_t ticket = 0;
  Completion completion;
};

// A response to a command given up, which came after it and was set aside.
struct LateAnswer {
  std::uint8_t op = 0;  // without the response bit
  std::uint8_t seq = 0;
};

struct ChannelCounters {
  std::uint64_t completed = 0;
  std::uint64_t stale = 0;  // the late ones among them
  std::uint64_t late = 0;
  std::uint64_t duplicate = 0;
  std::uint64_t malformed = 0;
  std::uint64_t overflows = 0;   // scanner buffers emptied at their cap
  std::uint64_t bad_checks = 0;  // response frames whose check failed
};

class CommandChannel {
 public:
  // The sequence number of the request to send; nullopt while another command is outstanding.
  std::optional<std::uint8_t> begin(Op op, std::uint64_t ticket);
  // Ends the command of `ticket` without a response; false when it is no longer outstanding.
  bool abandon(std::uint64_t ticket);
  // Ends whatever command is outstanding (the link went down): its ticket.
  std::optional<std::uint64_t> fail_outstanding();

  // Scans one notification of `source` for response frames; the responses that completed a command.
  std::vector<Delivery> feed(Source source, std::span<const std::uint8_t> notification);
  // One response payload found elsewhere (the decoder's own scan of a universal stream).
  std::optional<Delivery> offer(std::span<const std::uint8_t> payload);

  bool outstanding() const;
  ChannelCounters counters() const;
  // What the command of `ticket` met so far that no check let through; none once it is no longer outstanding.
  std::optional<Rejected> rejected(std::uint64_t ticket) const;
  // The late answers set aside since the last take, oldest first; past kLateKept only counted.
  std::vector<LateAnswer> take_late();

  static constexpr std::size_t kLateKept = 16;

 private:
  std::optional<Delivery> offer_locked(std::span<const std::uint8_t> payload);

  mutable std::mutex mutex_;
  device_protocol::PendingCommand pending_;
  std::optional<std::uint64_t> ticket_;
  device_protocol::ResponseReassembler command_stream_;
  device_protocol::ResponseReassembler data_stream_;
  std::vector<LateAnswer> late_;
  std::atomic<bool> late_kept_{false};  // late_ holds some: a take after every notification costs no lock
};

}  // namespace sensor::core::device_link
