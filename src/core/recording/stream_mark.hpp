// A STREAM record: where the application's streams began and ended among a
// recording's DATA records, so that a replay decodes what the live run decoded
// and hands on as many records. The first is written as the recording opens
// (Marked): from then on DATA outside a stream was never decoded live. A start
// carries the stream switches its decoder was told, which hold for the whole
// stream. A stop says how many records its stream handed on; the live run
// hands on no record that a replay would not make, but a notification that
// crossed the stop may make records the live run did not hand on.
//
// Payload: u8 event; a start adds its switches as u16 (an older start holds
// none), a stop the records as u64, both little-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace sensor::core::recording {

enum class StreamEvent : std::uint8_t { Marked = 0, Start = 1, Stop = 2 };

// A start's switches: bit i is the i-th of a data context's notify switches,
// in the order of a fresh context's map, set when that switch is on.
inline constexpr unsigned kStreamSwitchCount = 14;
inline constexpr std::uint16_t kStreamSwitchMask = (1U << kStreamSwitchCount) - 1;

struct StreamMark {
  StreamEvent event = StreamEvent::Marked;
  std::uint64_t records = 0;                   // a stop's: the records its stream handed on
  std::optional<std::uint16_t> switches = {};  // a start's, when it was written with them
};

std::vector<std::uint8_t> encode_stream_mark(const StreamMark& mark);

// The mark a STREAM payload holds, or why it holds none.
std::variant<StreamMark, std::string> decode_stream_mark(std::span<const std::uint8_t> payload);

}  // namespace sensor::core::recording
