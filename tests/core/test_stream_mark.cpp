// A STREAM record's payload: each event written and read back, a start with
// and without its switches, and every payload that holds no mark refused with
// its reason.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/recording/stream_mark.hpp"

namespace {

using namespace sensor::core::recording;

// Every mark must survive encode then decode with its event, record count and switches unchanged,
// from a bare Marked through starts with several switch words to a stop with a full 64-bit count.
TEST(StreamMark, EachEventReadsBackAsWritten) {
  const StreamMark marks[] = {{StreamEvent::Marked, 0},
                              {StreamEvent::Start, 0},
                              {StreamEvent::Start, 0, 0},
                              {StreamEvent::Start, 0, kStreamSwitchMask},
                              {StreamEvent::Start, 0, 0x0300},
                              {StreamEvent::Stop, 0},
                              {StreamEvent::Stop, 0x0102030405060708u}};
  for (const StreamMark& mark : marks) {
    const auto decoded = decode_stream_mark(encode_stream_mark(mark));
    ASSERT_TRUE(std::holds_alternative<StreamMark>(decoded));
    EXPECT_EQ(std::get<StreamMark>(decoded).event, mark.event);
    EXPECT_EQ(std::get<StreamMark>(decoded).records, mark.records);
    EXPECT_EQ(std::get<StreamMark>(decoded).switches, mark.switches);
  }
  // Event byte 2 leads, then eight count bytes, nine in all.
  EXPECT_EQ(encode_stream_mark({StreamEvent::Stop, 0x0102030405060708u}),
            (std::vector<std::uint8_t>{2, 8, 7, 6, 5, 4, 3, 2, 1}));                        // little-endian
  EXPECT_EQ(encode_stream_mark({StreamEvent::Start, 99}), (std::vector<std::uint8_t>{1}));  // a start counts nothing
  // The switch word follows the event byte low byte first, 0x2301 giving 0x01 then 0x23, the
  // three-byte start.
  EXPECT_EQ(encode_stream_mark({StreamEvent::Start, 0, 0x2301}), (std::vector<std::uint8_t>{1, 0x01, 0x23}));
  // Switches belong to a start alone.
  EXPECT_EQ(encode_stream_mark({StreamEvent::Stop, 5, 0x0001}), (std::vector<std::uint8_t>{2, 5, 0, 0, 0, 0, 0, 0, 0}));
}

// Lengths are fixed per event: 1 byte for 0, 1 or 3 for 1, 9 for 2; event bytes above 2 are
// unknown. Switches outside the mask, such as 0x4000, refuse a start, though 0x0300 round-trips
// above.
TEST(StreamMark, APayloadThatHoldsNoMarkIsRefusedWithItsReason) {
  struct Case {
    std::vector<std::uint8_t> payload;
    std::string reason;
  } cases[] = {
      {{}, "empty stream record"},
      {{3}, "unknown stream event 3"},
      {{255, 0}, "unknown stream event 255"},
      {{0, 0}, "stream record of event 0 holds 2 bytes, not 1"},
      {{0, 1, 0}, "stream record of event 0 holds 3 bytes, not 1"},
      {{1, 0}, "stream record of event 1 holds 2 bytes, not 1 or 3"},
      {{1, 0, 0, 0}, "stream record of event 1 holds 4 bytes, not 1 or 3"},
      {{1, 0x00, 0x40}, "stream start with unknown switches 0x4000"},
      {{1, 0xff, 0xff}, "stream start with unknown switches 0xffff"},
      {{2}, "stream record of event 2 holds 1 bytes, not 9"},
      {{2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "stream record of event 2 holds 10 bytes, not 9"},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_stream_mark(c.payload);
    // The reason is streamed so a failure names its case, and ASSERT stops before std::get could
    // throw on a mark.
    ASSERT_TRUE(std::holds_alternative<std::string>(decoded)) << c.reason;
    EXPECT_EQ(std::get<std::string>(decoded), c.reason);
  }
}

}  // namespace
