/*
 * Converts StreamMark values to and from STREAM payloads of one, three or nine bytes, and reports
 * a malformed payload as a message instead of a mark. The event decides the size: a stop always
 * carries its record count, a start carries switches only when it has them, and a marked event is
 * the bare byte. Decoding checks the event byte first, then that the size is one allowed for that
 * event, then, for a start with switches, that no bit beyond the known switches is set.
 */
#include "core/recording/stream_mark.hpp"

#include <cstdio>

#include "core/little_endian.hpp"

namespace sensor::core::recording {

namespace {

constexpr std::size_t kEventSize = 1;
constexpr std::size_t kStopSize = kEventSize + sizeof(std::uint64_t);
constexpr std::size_t kSwitchedStartSize = kEventSize + sizeof(std::uint16_t);

// The largest value passed is a 16-bit one, and "0xffff" plus its NUL is 7 bytes, so it fits in 8.
std::string hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof(text), "0x%04x", value);
  return text;
}

}  // namespace

std::vector<std::uint8_t> encode_stream_mark(const StreamMark& mark) {
  // Switches on a marked or stop event are dropped, and records is written only for a stop.
  const bool switched = mark.event == StreamEvent::Start && mark.switches.has_value();
  std::vector<std::uint8_t> payload(mark.event == StreamEvent::Stop ? kStopSize
                                    : switched                      ? kSwitchedStartSize
                                                                    : kEventSize);
  payload[0] = static_cast<std::uint8_t>(mark.event);
  if (mark.event == StreamEvent::Stop) store_le(payload.data() + kEventSize, mark.records);
  if (switched) store_le(payload.data() + kEventSize, *mark.switches);
  return payload;
}

std::variant<StreamMark, std::string> decode_stream_mark(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return std::string("empty stream record");
  const std::uint8_t event = payload[0];
  if (event > static_cast<std::uint8_t>(StreamEvent::Stop)) {
    return "unknown stream event " + std::to_string(event);
  }
  const auto mark_event = static_cast<StreamEvent>(event);
  // A two-byte start or a one-byte stop fails this test.
  const bool fits = mark_event == StreamEvent::Stop ? payload.size() == kStopSize
                    : mark_event == StreamEvent::Start
                        ? payload.size() == kEventSize || payload.size() == kSwitchedStartSize
                        : payload.size() == kEventSize;
  if (!fits) {
    const std::string expected = mark_event == StreamEvent::Stop ? std::to_string(kStopSize)
                                 : mark_event == StreamEvent::Start
                                     ? std::to_string(kEventSize) + " or " + std::to_string(kSwitchedStartSize)
                                     : std::to_string(kEventSize);
    return "stream record of event " + std::to_string(event) + " holds " + std::to_string(payload.size()) +
           " bytes, not " + expected;
  }
  StreamMark mark{mark_event, 0};
  if (mark_event == StreamEvent::Stop) mark.records = load_le<std::uint64_t>(payload.data() + kEventSize);
  if (payload.size() == kSwitchedStartSize && mark_event == StreamEvent::Start) {
    const auto switches = load_le<std::uint16_t>(payload.data() + kEventSize);
    // kStreamSwitchMask covers bits 0 to 13, so 0x4000 is refused with "stream start with unknown
    // switches 0x4000".
    if ((switches & ~kStreamSwitchMask) != 0) return "stream start with unknown switches " + hex(switches);
    mark.switches = switches;
  }
  return mark;
}

}  // namespace sensor::core::recording
