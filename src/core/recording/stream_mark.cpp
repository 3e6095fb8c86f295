#include "core/recording/stream_mark.hpp"

#include "core/little_endian.hpp"

namespace sensor::core::recording {

namespace {

constexpr std::size_t kEventSize = 1;
constexpr std::size_t kStopSize = kEventSize + sizeof(std::uint64_t);

}  // namespace

std::vector<std::uint8_t> encode_stream_mark(const StreamMark& mark) {
  std::vector<std::uint8_t> payload(mark.event == StreamEvent::Stop ? kStopSize : kEventSize);
  payload[0] = static_cast<std::uint8_t>(mark.event);
  if (mark.event == StreamEvent::Stop) store_le(payload.data() + kEventSize, mark.records);
  return payload;
}

std::variant<StreamMark, std::string> decode_stream_mark(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return std::string("empty stream record");
  const std::uint8_t event = payload[0];
  if (event > static_cast<std::uint8_t>(StreamEvent::Stop)) {
    return "unknown stream event " + std::to_string(event);
  }
  const auto mark_event = static_cast<StreamEvent>(event);
  const std::size_t expected = mark_event == StreamEvent::Stop ? kStopSize : kEventSize;
  if (payload.size() != expected) {
    return "stream record of event " + std::to_string(event) + " holds " + std::to_string(payload.size()) +
           " bytes, not " + std::to_string(expected);
  }
  StreamMark mark{mark_event, 0};
  if (mark_event == StreamEvent::Stop) mark.records = load_le<std::uint64_t>(payload.data() + kEventSize);
  return mark;
}

}  // namespace sensor::core::recording
