// Notifications of a connection through the device object's command channel:
// both scanners (command characteristic and universal data stream), the
// decoder's hand-off of response payloads, and commands begun, abandoned and
// failed, and the late answers taken, as the input says. Also the recording
// name made from an address, and that the data stream's failed answers count
// no more often in those notifications than in one.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/device_link/command_channel.hpp"
#include "core/device_link/recording_name.hpp"
#include "fuzz_input.hpp"

using namespace sensor::core::device_link;
using sensor::core::device_protocol::kOps;

namespace {

bool nested_frames(std::span<const std::uint8_t> stream) {
  using namespace sensor::core::decoding;
  FrameScanner scanner(FrameFormat::Universal, stream.size(), BufferStart::StreamEnded);
  std::size_t end = 0;
  while (const auto frame = scanner.next(stream)) {  // not consumed: every valid frame, those inside others too
    if (frame->start < end) return true;
    end = frame->end;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
  const std::string stem = recording_stem(text);
  for (const char c : stem) {
    if (c == '/' || c == '.' || c == '\\') __builtin_trap();
  }
  sensor::fuzzing::FuzzInput in(data, size);
  CommandChannel channel;
  CommandChannel cut;  // the data stream alone, as the input cuts it
  std::vector<std::uint8_t> stream;
  std::uint64_t ticket = 0;
  while (!in.empty()) {
    const std::uint8_t control = in.byte();
    switch (control % 5) {
      case 0: (void)channel.begin(kOps[control % std::size(kOps)], ++ticket); break;
      case 1: (void)channel.abandon(ticket - (control & 1)); break;
      case 2: (void)channel.fail_outstanding(); break;
      case 3:
        if (channel.take_late().size() > CommandChannel::kLateKept) __builtin_trap();
        break;
      default: break;
    }
    const std::span<const std::uint8_t> chunk = in.chunk();
    const auto delivered = control & 0x80
                               ? channel.offer(chunk).has_value()
                               : !channel.feed(control & 0x40 ? Source::Data : Source::Command, chunk).empty();
    if (delivered && channel.outstanding()) __builtin_trap();  // a completion ends the command
    if ((control & 0xC0) == 0x40) {
      (void)cut.feed(Source::Data, chunk);
      stream.insert(stream.end(), chunk.begin(), chunk.end());
    }
  }
  // Cut, it may count fewer (a valid frame inside a failed one, taken before that one was whole, clears it), never
  // more. Where a valid frame lies inside another, which of them is taken depends on the cuts: no check there.
  CommandChannel whole;
  (void)whole.feed(Source::Data, stream);
  const std::uint64_t in_one = whole.counters().bad_checks;
  if (!nested_frames(stream) && in_one < sensor::core::device_protocol::ResponseReassembler::kFailedKept &&
      cut.counters().bad_checks > in_one)
    __builtin_trap();
  (void)channel.counters();
  if (channel.take_late().size() > CommandChannel::kLateKept) __builtin_trap();
  return 0;
}
