// Notifications from a sensor through the command protocol's central side:
// the response reassembler, the pending-command table and the response
// decoder, plus the hello block. Commands are begun and abandoned as the input
// says, so stale, duplicate and wrapped responses all occur.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/device_protocol/hello.hpp"
#include "core/device_protocol/messages.hpp"
#include "core/device_protocol/pending_command.hpp"
#include "core/device_protocol/response_reassembler.hpp"
#include "fuzz_input.hpp"

using namespace sensor::core::device_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sensor::fuzzing::FuzzInput in(data, size);
  try {
    (void)parse_hello(std::span(data, size < kHelloSize ? size : kHelloSize));
  } catch (const ProtocolError&) {
  }
  PendingCommand pending;
  ResponseReassembler reassembler(1024);
  while (!in.empty()) {
    const std::uint8_t control = in.byte();
    if (control & 1) pending.abandon();
    // Every op, and one code that is none.
    const std::size_t pick = control % (std::size(kOps) + 1);
    if (!pending.outstanding()) pending.begin(pick < std::size(kOps) ? kOps[pick] : static_cast<Op>(0x7F));
    reassembler.append(in.chunk());
    while (auto payload = reassembler.next()) {
      const OfferResult result = pending.offer(*payload);
      if (!result.completion) continue;
      try {
        const Response response =
            decode_response(result.completion->op, result.completion->status, result.completion->data);
        if (response.status != Status::Ok && response.data.index() != 0) __builtin_trap();
      } catch (const ProtocolError&) {
      }
    }
    if (reassembler.buffered() > 1024 + 255) __builtin_trap();
  }
  const ResponseCounters& c = pending.counters();
  (void)(c.completed + c.stale + c.duplicate + c.malformed);
  return 0;
}
