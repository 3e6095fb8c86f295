// The records pipe's frames written and read back: what the writer puts is what
// the reader gets, and any other body is refused without a read past its end.
// That a frame carries the same maps and records as the worker published is
// checked in tests/python/test_tarnik_outbound.py and test_dorvalt_intake.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/worker/record_frame.hpp"

namespace {

using namespace sensor::core::worker;

struct Written {
  std::string mac;
  std::vector<std::uint8_t> state;
  RecordMark mark;
};

std::vector<std::uint8_t> bytes(std::size_t size) {
  std::vector<std::uint8_t> made(size);
  for (std::size_t i = 0; i < size; ++i) made[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return made;
}

// The frame of `records`, as the worker writes it.
std::vector<std::uint8_t> framed(const std::vector<Written>& records) {
  RecordFrameWriter writer;
  writer.begin_records();
  for (const Written& record : records) {
    writer.add(
        record.mac, record.state.size(),
        [&](std::span<std::uint8_t> out) { std::copy(record.state.begin(), record.state.end(), out.begin()); },
        record.mark);
  }
  const auto frame = writer.finish_records();
  EXPECT_TRUE(frame.has_value());
  return {frame->begin(), frame->end()};
}

// A frame's body: what follows its length, which must say how long it is.
std::vector<std::uint8_t> body_of(const std::vector<std::uint8_t>& frame) {
  EXPECT_GE(frame.size(), kFrameHeader);
  const std::size_t length = frame[0] | frame[1] << 8 | frame[2] << 16 | std::size_t{frame[3]} << 24;
  EXPECT_EQ(length, frame.size() - kFrameHeader);
  return {frame.begin() + kFrameHeader, frame.end()};
}

RecordMark stream(std::uint64_t tag) { return {RecordMark::Kind::Stream, tag}; }

TEST(RecordFrame, WhatIsWrittenIsReadBack) {
  const std::vector<Written> records = {
      {"0A:1B:2C:3D:4E:5F", bytes(10), stream(0)},
      {"0A:1B:2C:3D:4E:60", bytes(256), stream(256)},
      {std::string(300, 'M'), bytes(70'000), stream(65'535)},
      {"0A:1B:2C:3D:4E:5F", bytes(0), stream(65'536)},
      {"0A:1B:2C:3D:4E:5F", bytes(3), stream(~std::uint64_t{0})},
      {"\xc3\xbc", bytes(3), stream(1)},
      {"", bytes(3), {}},
  };
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, records.size()}) {
    const std::vector<Written> written(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(count));
    const std::vector<std::uint8_t> body = body_of(framed(written));
    EXPECT_EQ(frame_kind(body), FrameKind::Records);
    std::vector<FramedRecord> read;
    ASSERT_TRUE(read_records(body, read)) << count;
    ASSERT_EQ(read.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(std::string(read[i].mac.begin(), read[i].mac.end()), written[i].mac) << i;
      EXPECT_EQ(std::vector<std::uint8_t>(read[i].state.begin(), read[i].state.end()), written[i].state) << i;
      EXPECT_EQ(read[i].mark.kind, written[i].mark.kind) << i;
      EXPECT_EQ(read[i].mark.tag, written[i].mark.tag) << i;
    }
  }
  // A writer used again writes the next frame alone.
  RecordFrameWriter writer;
  const std::vector<std::uint8_t> pickle = bytes(40);
  const auto pickled = writer.pickled(pickle);
  ASSERT_TRUE(pickled.has_value());
  const std::vector<std::uint8_t> body = body_of({pickled->begin(), pickled->end()});
  EXPECT_EQ(frame_kind(body), FrameKind::Pickled);
  const auto read = pickle_of(body);
  EXPECT_EQ(std::vector<std::uint8_t>(read.begin(), read.end()), pickle);
}

TEST(RecordFrame, AnyOtherBodyIsRefused) {
  const std::vector<std::uint8_t> body = body_of(
      framed({{"A", bytes(5), stream(70'000)}, {"A", bytes(5), {}}, {"A", bytes(5), stream(7)}, {"A", bytes(5), {}}}));
  std::vector<FramedRecord> read;
  for (std::size_t length = 0; length < body.size(); ++length) {
    const std::vector<std::uint8_t> cut(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_FALSE(read_records(cut, read)) << length;
  }
  std::vector<std::uint8_t> longer = body;
  longer.push_back(0);
  EXPECT_FALSE(read_records(longer, read));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
  } refused[] = {
      {"empty", {}},
      {"an unknown kind", {9, 0, 0, 0, 0}},
      {"a pickle", {static_cast<std::uint8_t>(FrameKind::Pickled), 0, 0, 0, 0}},
      {"an unknown mark", {1, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}},
      // More records than the bytes could hold: no room is made for them.
      {"a count past the bytes", {1, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"a MAC past the end", {1, 1, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(read_records(c.body, read)) << c.name;
  }
  EXPECT_FALSE(frame_kind({}).has_value());
  EXPECT_FALSE(frame_kind(std::vector<std::uint8_t>{9}).has_value());
  // A change to any byte but the states' and the MACs' makes other bytes, or the same number of records.
  for (std::size_t at = 0; at < body.size(); ++at) {
    std::vector<std::uint8_t> changed = body;
    changed[at] ^= 0x40;
    if (read_records(changed, read)) {
      ASSERT_EQ(read.size(), 4u) << at;
    }
  }
}

}  // namespace
